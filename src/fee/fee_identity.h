// The fee identity sent to the fee pool, and host/port parsing of pool URLs.
#pragma once

#include <cstdint>
#include <string>

// The Hoosat fee identity: payout address "." worker tag (at most 255 characters).
extern std::string fee_user;

// Fills fee_user from the payout address and the user name's worker part (or a random tag).
void build_fee_user();

// Worker tag derived from a user name: the kept characters after the last "." plus "_DF", or
// three letters drawn from seed plus "_DF" when none are kept.
std::string fee_worker_tag(const std::string& user_name, uint32_t seed);

// The Hoosat identity for a payout address and a tag, cut to 255 characters.
std::string fee_identity(const std::string& address, const std::string& tag);

// PEPEPOW and XELIS identities (payout address + ".DevFee"); PEPEPOW testnet when the user name
// begins with "y".
std::string pepepow_fee_identity(const std::string& user_name);
std::string xelis_fee_identity();

// Host and port of "scheme://host:port[/...]". Returns false when the URL is refused.
bool parse_url_host_port(const std::string& url, std::string& host, int& port);
