// The status page document and its Content-Security-Policy.
#include "monitor/status_page.h"

#include <openssl/evp.h>

#include "monitor/status_page_assets.h"

std::string csp_sha256(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "";
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(n));
}

const std::string& status_page_html() {
  static const std::string html = std::string(status_page_head) + "<style>" + status_page_style +
                                  "</style></head>" + status_page_body + "<script>" +
                                  status_page_script + "</script></body></html>\n";
  return html;
}

const std::string& status_page_policy() {
  static const std::string policy =
      "default-src 'none'; script-src 'sha256-" + csp_sha256(status_page_script) +
      "'; style-src 'sha256-" + csp_sha256(status_page_style) +
      "'; connect-src 'self'; img-src 'none'; base-uri 'none'; form-action 'none'; "
      "frame-ancestors 'none'";
  return policy;
}
