#pragma once
// What the rest of the program sees of the mail layer.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// True when the text holds an '@' with something other than blanks on both
// sides of the first one. No further syntax is checked.
bool IsValidMailAddress(const char* address);

// Sends one plain-text gb2312 mail with X-Priority 1 in one blocking SMTP
// dialogue. receivers: count slots of 256 bytes, empty slots skipped; user
// empty: no login. True when the server accepted the end of the mail; a
// failure is traced ("MAIL : Exception : ...") and gives false.
bool SendMail(const char* server, const char* sender, const char (*receivers)[256], int count,
              const char* user, const char* password, const char* subject, const char* body);

// The same to a server whose addresses (network byte order) a caller looked up
// from start on: the mail connects there, trying them in turn, without a
// lookup of its own, and its
// bound in all counts from start. server still names the server for TLS.
// failure, when not null, gets why a mail was not sent.
bool SendMailVia(const char* server, const std::vector<std::uint32_t>& addresses,
                 std::chrono::steady_clock::time_point start,
                 const char* sender, const char (*receivers)[256], int count, const char* user,
                 const char* password, const char* subject, const char* body,
                 std::string* failure = nullptr);
