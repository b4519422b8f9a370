// The read-only status page the API port serves at "/": one self-contained HTML document whose
// inline script reads the JSON records of the same port and draws the hashrate history on a canvas.
#pragma once

#include <string>

const std::string& status_page_html();

// The page's Content-Security-Policy: nothing from anywhere but its own inline style and script
// (allowed by their SHA-256 hashes) and requests back to its own origin.
const std::string& status_page_policy();

// Base64 of the SHA-256 digest of text, as CSP hash sources write it.
std::string csp_sha256(const std::string& text);
