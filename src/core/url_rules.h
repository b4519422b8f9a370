// Pure rules for pool, backup and bridge-RPC URLs given as option arguments (no logging, no exits).
#pragma once

#include <string>
#include <vector>

// no_port: a stratum URL (or one without a scheme) that names no port; there is no default pool
// port to fall back on.
enum class url_check { ok, invalid, unknown_protocol, no_port };

// One pool URL after the credential and scheme rules.
struct pool_url {
  url_check status = url_check::ok;
  std::string url;  // the stored form
  bool has_user = false;
  bool has_password = false;  // "user:password@" form
  std::string user;
  std::string password;
  std::string userpass;  // "user:password"
  std::string edited;    // the argument as given, minus any password (for hiding it in argv)
};

// True when url begins with one of the accepted schemes (any case).
bool has_accepted_scheme(const std::string& url);

// True when url begins with prefix, ignoring case.
bool starts_with_nocase(const std::string& url, const char* prefix);

// Splits an -o argument at blanks and commas, dropping empty pieces.
std::vector<std::string> split_url_list(const std::string& text);

// A piece of -o: credentials are taken out and the password in the stored URL becomes "x";
// without a scheme the URL becomes "http://" and the host part.
pool_url parse_primary_url(const std::string& piece);

// An -O argument: "user:password@" loses ":password"; without a scheme the URL becomes "http://"
// and the text after the at sign.
pool_url parse_backup_url(const std::string& text);

// The URL without a "user[:password]@" part, for showing where the miner connects.
std::string url_without_credentials(const std::string& url);

// --rpc-url forms ([IPv6][:PORT], IPv4[:PORT], bare IPv6); false for anything else.
bool rpc_url_from_argument(const std::string& text, std::string* url);

// The user name split into wallet (<= 127 chars) and worker (<= 31 chars).
void split_user_name(const std::string& user, std::string* wallet, std::string* worker);
