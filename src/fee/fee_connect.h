// Connection steps shared by the fee threads: start-up attempts, reconnects and one receive pass.
#pragma once

#include <functional>
#include <optional>
#include <string>

// Start-up connection tries (five) and the exit status when all fail.
constexpr int fee_startup_attempts = 5;
constexpr int fee_startup_exit_status = 20;

// One connect + subscribe + authorize of the fee connection to url with identity.
bool fee_connect_once(const std::string& url, const std::string& identity);

// True while the fee connection has an open socket.
bool fee_connection_up();

// The start-up connection: five attempts (choose_url gives the URL for the next attempt after a
// failure, or nothing to keep the current one); exits with status 20 when all fail, else sets
// fee_connected.
void fee_startup_connect(std::string url, const std::string& identity,
                         const std::function<std::optional<std::string>()>& choose_url);

// Reconnects until connected; url_for_attempt gives each attempt's URL and between_attempts (may
// be empty) runs after each failure. False when --retries failures ended it (the work I/O thread
// has been asked to stop).
bool fee_reconnect_loop(const std::function<std::string()>& url_for_attempt,
                        const std::string& identity, bool restart_miners,
                        const std::function<void()>& between_attempts = {});

// Marks the calling thread as the fee connection thread (it must never wait for its own jobs).
void fee_mark_connection_thread();
bool fee_on_connection_thread();

enum class fee_pass { line, idle, timed_out, interrupted };

// Waits up to one second for a line and hands it to the session handlers. After the stratum
// time-out without data it logs timeout_message, then (as for a closed or failed read) disconnects
// and logs interrupted_message.
fee_pass fee_receive_pass(const char* timeout_message, const char* interrupted_message);

// Sleeps in short steps while the process runs.
void fee_sleep_seconds(int seconds);
