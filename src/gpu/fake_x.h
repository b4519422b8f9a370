// The X display check and the dummy X server on :99 that nvidia-settings needs for fans and clock
// offsets: started at most once, its process id kept in memory (never in a file another user could
// replace), its configuration written into a private folder, and only that process stopped at exit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Once per process (later calls return the first outcome): checks whether nvidia-settings reaches
// an X display and, when it does not, starts the dummy X server and checks again with DISPLAY=:99.
// Returns whether X is usable. Ends the process (status 1, 2 or 3) when the X configuration cannot
// be written.
bool gpu_x_setup();
bool gpu_x_usable();

// Stops the dummy X server this process started, if any (SIGTERM, then SIGKILL after a second),
// and removes its configuration folder. Registered as an exit hook when the server starts.
void gpu_x_stop();

// X configuration pieces, pure for the tests.
// The bus id lines of nvidia-smi's output: at most 12, each cut at its newline and 31 characters.
std::vector<std::string> gpu_bus_id_lines(const std::string& output);
// "00000000:0A:00.0" -> "PCI:10:0:0" (bus, device and function in decimal); "" when the text is
// not domain:bus:device.function in hex.
std::string gpu_xorg_bus_id(std::string_view bus_id);
// The whole configuration: a device, monitor and screen section per GPU, then the layout.
std::string gpu_xorg_conf_text(const std::vector<std::string>& bus_ids);
// The folder the private configuration folder is made in: TMPDIR when it is a sane absolute path,
// else /tmp.
std::string gpu_temp_base(const char* tmpdir);
