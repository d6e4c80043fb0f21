#pragma once
// What a handler gives the HTTP front to send, and what the front logs.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "service/HeldBytes.h"

// What is sent: `text`, then in turn more[0], texts[0], more[1], texts[1],
// ... (texts has as many entries as more), so that large bytes are never
// copied into one string.
struct HttpBody {
  std::string text;
  std::vector<std::shared_ptr<const IHeldBytes>> more;
  std::vector<std::string> texts;

  std::size_t Size() const {
    std::size_t size = text.size();
    for (const auto& bytes : more) size += bytes->size();
    for (const std::string& piece : texts) size += piece.size();
    return size;
  }
};

struct HttpAnswer {
  int status = 200;
  std::string contentType = "text/plain; charset=UTF-8";
  HttpBody body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The facts of one request for its log line.
struct RequestNote {
  std::string operation;
  std::string user;
  std::string outcome;  // "OK" or "reason N"
  std::string detail;   // why, when the service knows more
};
