/*
 * Builds and parses SOAP message bodies. EncodePieces wraps the serialized payload in an envelope.
 * When there are attachments, it lays the envelope out as a multipart/related package with a
 * random boundary, and EncodeRequest joins those texts with the attachment bytes into one body.
 * CSoapAnswer::Decode does the reverse: it keeps the whole HTTP body, splits a multipart body with
 * SplitParts, picks the root part from the start parameter and parses that part in place. The
 * payload tree and every attachment view therefore point into body_. ReadBinary then hands out an
 * element's bytes, either from a named attachment or from inline Base64.
 */
#include "protocol/SoapMessage.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <random>

#include "foundation/Format.h"
#include "foundation/Util.h"

namespace {

// Content-ID of the root part. EncodePieces puts it in the part's header and, bracketed, in the
// start parameter, which is how a decoder finds the envelope.
constexpr const char* kRootId = "root.message@vessa";

// pugixml output sink that appends each printed chunk to the referenced string, which must outlive
// the writer.
class StringWriter : public pugi::xml_writer {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  void write(const void* data, size_t size) override { out_.append(static_cast<const char*>(data), size); }

 private:
  std::string& out_;
};

// The payload text is inserted verbatim, with no escaping; the 200 reserved bytes cover the fixed
// text around it.
std::string Envelope(const std::string& payloadXml) {
  std::string text;
  text.reserve(payloadXml.size() + 200);
  text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soapenv:Envelope xmlns:soapenv=\"";
  text += kSoapEnvelopeNs;
  text += "\"><soapenv:Body>";
  text += payloadXml;
  text += "</soapenv:Body></soapenv:Envelope>";
  return text;
}

std::string RandomHex(int digits) {
  // One generator per thread, seeded once, so concurrent callers share no state. Each digit uses
  // the low four bits of a fresh 64-bit draw.
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < digits; ++i) text += kHex[generator() & 15];
  return text;
}

// The first place of `needle` in `haystack` from `from` on, or npos. A
// boundary is looked for in every 4 MiB chunk sent and received; glibc's
// memmem skips through such bytes more than twice as fast as a
// Boyer-Moore-Horspool search, far faster than find's byte-by-byte start.
std::size_t Find(std::string_view haystack, std::string_view needle, std::size_t from = 0) {
  // A start past the end yields npos rather than a pointer beyond the data.
  if (from > haystack.size()) return std::string_view::npos;
  const void* at = ::memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
  // The match pointer becomes an offset from the start of the whole haystack, not from `from`.
  return at ? static_cast<std::size_t>(static_cast<const char*>(at) - haystack.data()) : std::string_view::npos;
}

bool Contains(std::string_view haystack, std::string_view needle) { return Find(haystack, needle) != std::string_view::npos; }

// A boundary that occurs in no part (a random one practically never does).
std::string MakeBoundary(const std::string& root, const std::vector<SoapAttachment>& attachments) {
  // Draws until the boundary appears in neither the envelope nor any attachment. Each try scans
  // every part, so the cost grows with the total size sent.
  for (;;) {
    const std::string boundary = "MIMEBoundary_" + RandomHex(32);
    bool clash = Contains(root, boundary);
    for (const SoapAttachment& a : attachments) {
      clash = clash || Contains(std::string_view(reinterpret_cast<const char*>(a.data), a.size), boundary);
    }
    if (!clash) return boundary;
  }
}

// Strips spaces and tabs at both ends and, at the end only, a carriage return, so a header line
// split at '\n' loses the '\r' of its CRLF.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// "<id>" -> "id"
std::string_view Unbracket(std::string_view id) {
  id = Trim(id);
  // Brackets are removed only as a matching pair; "<id" comes back trimmed but otherwise
  // unchanged.
  if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
  return id;
}

// The value of a parameter of a Content-Type header ("" when absent).
std::string ContentTypeParameter(const std::string& contentType, const std::string& name) {
  // Parameters begin after each ';', so the media type itself is skipped. Without any ';' the loop
  // never runs and the result is "".
  size_t at = contentType.find(';');
  while (at != std::string::npos) {
    ++at;
    size_t end = at;
    bool quoted = false;
    // A ';' inside double quotes does not end the item, so boundary="a;b" yields a;b. An unclosed
    // quote runs the item to the end of the header.
    while (end < contentType.size() && (quoted || contentType[end] != ';')) {
      if (contentType[end] == '"') quoted = !quoted;
      ++end;
    }
    const std::string_view item = Trim(std::string_view(contentType).substr(at, end - at));
    const size_t equals = item.find('=');
    // Only the key is lowercased, so `name` must be passed in lowercase, and the first match wins.
    // Example: for `multipart/related; Start="<r>"`, the name "start" returns <r>.
    if (equals != std::string_view::npos && LowerAscii(Trim(item.substr(0, equals))) == name) {
      std::string_view value = Trim(item.substr(equals + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    // Resumes at the ';' that ended this item; at the end of the header the search stops.
    at = end < contentType.size() ? end : std::string::npos;
  }
  return "";
}

// RFC 2392: a "cid:" URL is the Content-ID with %hh escapes.
std::string DecodeCid(std::string_view href) {
  std::string id;
  for (size_t i = 0; i < href.size(); ++i) {
    // An escape needs two hex digits after the '%'; otherwise the '%' is copied as is. Example:
    // "a%40b" decodes to "a@b".
    if (href[i] == '%' && i + 2 < href.size() && std::isxdigit(static_cast<unsigned char>(href[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(href[i + 2]))) {
      id += static_cast<char>(std::stoi(std::string(href.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      id += href[i];
    }
  }
  return id;
}

// Where one part's content lies in the body, plus its Content-ID ("" when the part has none).
struct MimePart {
  std::string contentId;
  size_t offset = 0;  // of the content in the body
  size_t length = 0;
};

// Splits a multipart body at its delimiters ("--boundary" at the start of a
// line). False when the closing delimiter never comes or a part is cut.
bool SplitParts(const std::string& body, const std::string& boundary, std::vector<MimePart>& parts,
                std::string& error) {
  // Every delimiter after the first must follow a line feed; the first may also open the body
  // directly.
  const std::string delimiter = "--" + boundary;
  const std::string lineDelimiter = "\n" + delimiter;
  size_t at = body.compare(0, delimiter.size(), delimiter) == 0 ? 0 : Find(body, lineDelimiter);
  if (at == std::string::npos) {
    error = "multipart answer without its first boundary";
    return false;
  }
  // Leaves `at` on the first '-' of the delimiter, so each pass can skip delimiter.size() bytes.
  if (at != 0) ++at;  // past the line feed
  for (;;) {
    at += delimiter.size();
    if (body.compare(at, 2, "--") == 0) return true;  // closing delimiter
    const size_t lineEnd = body.find('\n', at);
    if (lineEnd == std::string::npos) break;
    const size_t headersStart = lineEnd + 1;
    // Searching from the delimiter line's own '\n' also finds a part with no header lines, whose
    // delimiter line is followed straight by CRLF. In that case headersEnd lies before
    // headersStart, and the header view below becomes empty.
    size_t headersEnd = Find(body, "\n\r\n", lineEnd);
    // A bare blank line counts only before the first CRLF one: the search
    // never runs on into the content.
    const std::string_view head(body.data(), headersEnd == std::string::npos ? body.size() : headersEnd);
    size_t bareEnd = Find(head, "\n\n", lineEnd);
    size_t contentStart;
    // A CRLF blank line wins when it comes first; otherwise a bare "\n\n" ends the headers and
    // content starts two bytes later.
    if (headersEnd != std::string::npos && (bareEnd == std::string::npos || headersEnd < bareEnd)) {
      contentStart = headersEnd + 3;
    } else if (bareEnd != std::string::npos) {
      headersEnd = bareEnd;
      contentStart = bareEnd + 2;
    } else {
      break;
    }
    // Starting one byte before the content lets an empty part, whose next delimiter directly
    // follows the blank line, match at that line's own '\n'.
    const size_t next = Find(body, lineDelimiter, contentStart - 1);
    if (next == std::string::npos) break;
    MimePart part;
    const std::string_view headers(body.data() + headersStart, headersEnd > headersStart ? headersEnd - headersStart : 0);
    size_t line = 0;
    while (line < headers.size()) {
      size_t end = headers.find('\n', line);
      if (end == std::string_view::npos) end = headers.size();
      const std::string_view field = headers.substr(line, end - line);
      const size_t colon = field.find(':');
      // Header names compare case-insensitively. Only Content-ID is kept, unbracketed, and a later
      // Content-ID line replaces an earlier one.
      if (colon != std::string_view::npos && LowerAscii(Trim(field.substr(0, colon))) == "content-id") {
        part.contentId = std::string(Unbracket(field.substr(colon + 1)));
      }
      line = end + 1;
    }
    part.offset = contentStart;
    // In the empty-part case, next lies one byte before contentStart; std::max makes the length 0
    // instead of wrapping around.
    size_t contentEnd = std::max(next, contentStart);
    // The CR before the delimiter's line feed belongs to the delimiter, not to the content.
    if (contentEnd > contentStart && body[contentEnd - 1] == '\r') --contentEnd;
    part.length = contentEnd - contentStart;
    parts.push_back(part);
    at = next + 1;
  }
  // Reached when a delimiter line, its blank line or the following delimiter is missing.
  error = "truncated multipart answer";
  return false;
}

std::string_view NodeText(pugi::xml_node node) { return node ? node.child_value() : ""; }

}  // namespace

std::string_view LocalName(const char* name) {
  const char* colon = std::strchr(name, ':');
  // Returns the text after the first colon; a name without a prefix comes back whole.
  return colon ? std::string_view(colon + 1) : std::string_view(name);
}

std::string SerializePayload(pugi::xml_node node) {
  std::string text;
  StringWriter writer(text);
  // format_raw writes no indentation or line breaks, and format_no_escapes writes text and
  // attribute values exactly as stored.
  node.print(writer, "", pugi::format_raw | pugi::format_no_escapes);
  return text;
}

std::string AddXopInclude(pugi::xml_node element, int index) {
  // The index plus 16 random hex digits, so two calls with the same index still give different
  // ids. The returned id, not the href, is what the matching SoapAttachment must carry.
  const std::string id = StrFormat("content%d.%s@vessa", index, RandomHex(16).c_str());
  pugi::xml_node include = element.append_child("xop:Include");
  include.append_attribute("xmlns:xop").set_value(kXopNs);
  include.append_attribute("href").set_value(("cid:" + id).c_str());
  return id;
}

SoapEncodedPieces EncodePieces(const std::string& payloadXml, const std::vector<SoapAttachment>& attachments) {
  SoapEncodedPieces pieces;
  std::string envelope = Envelope(payloadXml);
  // Without attachments the body is only the envelope, sent as plain SOAP, and texts has a single
  // entry.
  if (attachments.empty()) {
    pieces.contentType = kSoapContentType;
    pieces.texts.push_back(std::move(envelope));
    return pieces;
  }
  const std::string boundary = MakeBoundary(envelope, attachments);
  pieces.contentType = StrFormat(
      "multipart/related; boundary=\"%s\"; type=\"application/xop+xml\"; start=\"<%s>\"; "
      "start-info=\"application/soap+xml\"",
      boundary.c_str(), kRootId);
  // texts[0] begins with the root part: its headers and the envelope, followed inside the loop by
  // attachment 0's delimiter and headers.
  std::string text = "--" + boundary + "\r\n";
  text += "Content-Type: application/xop+xml; charset=UTF-8; type=\"application/soap+xml\"\r\n";
  text += "Content-Transfer-Encoding: binary\r\n";
  text += StrFormat("Content-ID: <%s>\r\n\r\n", kRootId);
  text += envelope;
  // Each pass ends the current text right after an attachment's headers, so that attachment's
  // bytes go between it and the next text. Example with two attachments: texts[0] ends with
  // attachment 0's headers, texts[1] is "\r\n--boundary" plus attachment 1's headers, and texts[2]
  // is the closing delimiter.
  for (const SoapAttachment& a : attachments) {
    text += "\r\n--" + boundary + "\r\n";
    text += "Content-Type: application/octet-stream\r\n";
    text += "Content-Transfer-Encoding: binary\r\n";
    text += "Content-ID: <" + a.contentId + ">\r\n\r\n";
    pieces.texts.push_back(std::move(text));
    text.clear();
  }
  // After the loop `text` is empty, so the last text holds only the CRLF and the closing
  // delimiter.
  text += "\r\n--" + boundary + "--\r\n";
  pieces.texts.push_back(std::move(text));
  return pieces;
}

SoapRequestBody EncodeRequest(const std::string& payloadXml, const std::vector<SoapAttachment>& attachments) {
  SoapEncodedPieces pieces = EncodePieces(payloadXml, attachments);
  SoapRequestBody request;
  request.contentType = std::move(pieces.contentType);
  size_t total = 0;
  // Reserving the exact total lets the body be built with a single allocation.
  for (const std::string& text : pieces.texts) total += text.size();
  for (const SoapAttachment& a : attachments) total += a.size;
  request.body.reserve(total);
  for (size_t i = 0; i < pieces.texts.size(); ++i) {
    request.body += pieces.texts[i];
    // Attachment i follows text i; no attachment follows the last text.
    if (i < attachments.size()) request.body.append(reinterpret_cast<const char*>(attachments[i].data), attachments[i].size);
  }
  return request;
}

bool CSoapAnswer::Decode(std::string body, const std::string& contentType, std::string& error) {
  // The body is owned here because the in-place parse rewrites it and all later views point into
  // it.
  body_ = std::move(body);
  // Earlier results are dropped first, so a failed Decode leaves no payload or attachments from a
  // previous answer.
  document_.reset();
  payload_ = pugi::xml_node();
  attachments_.clear();
  decoded_.clear();
  // Only the media type before the first ';' is compared, trimmed and lowercased; any other type
  // is parsed as a bare envelope.
  if (LowerAscii(Trim(contentType.substr(0, contentType.find(';')))) == "multipart/related") {
    return DecodeMultipart(contentType, error);
  }
  return ParseEnvelope(body_.data(), body_.size(), error);
}

bool CSoapAnswer::DecodeMultipart(const std::string& contentType, std::string& error) {
  const std::string boundary = ContentTypeParameter(contentType, "boundary");
  if (boundary.empty()) {
    error = "multipart answer without a boundary";
    return false;
  }
  std::vector<MimePart> parts;
  if (!SplitParts(body_, boundary, parts, error)) return false;
  if (parts.empty()) {
    error = "multipart answer without parts";
    return false;
  }
  // Without a start parameter, or when no part matches it, part 0 is the root. When several parts
  // match, the last one is taken.
  const std::string start(Unbracket(ContentTypeParameter(contentType, "start")));
  size_t root = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!start.empty() && parts[i].contentId == start) root = i;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    // Parts sharing a Content-ID keep only the last one's bytes; a part without an id is stored
    // under "".
    if (i != root) attachments_[parts[i].contentId] = std::string_view(body_.data() + parts[i].offset, parts[i].length);
  }
  return ParseEnvelope(body_.data() + parts[root].offset, parts[root].length, error);
}

bool CSoapAnswer::ParseEnvelope(char* text, std::size_t length, std::string& error) {
  // load_buffer_inplace parses within the given buffer and modifies it, so the text must stay
  // alive as long as document_ is used.
  const pugi::xml_parse_result parsed = document_.load_buffer_inplace(text, length);
  if (!parsed) {
    error = StrFormat("malformed XML answer: %s at offset %td", parsed.description(), parsed.offset);
    return false;
  }
  const pugi::xml_node envelope = document_.document_element();
  // Only local names are checked, so any prefix or namespace passes.
  if (LocalName(envelope.name()) != "Envelope") {
    error = StrFormat("answer is not a SOAP envelope (root element <%s>)", envelope.name());
    return false;
  }
  pugi::xml_node bodyElement;
  for (pugi::xml_node child : envelope.children()) {
    // The loop does not stop at a match, so with several Body elements the last one is used.
    if (child.type() == pugi::node_element && LocalName(child.name()) == "Body") bodyElement = child;
  }
  if (!bodyElement) {
    error = "SOAP envelope without a Body";
    return false;
  }
  // The first element child of Body becomes the payload; text and comments before it are skipped.
  const pugi::xml_node payload = bodyElement.find_child([](pugi::xml_node n) { return n.type() == pugi::node_element; });
  if (!payload) {
    error = "SOAP Body without a payload";
    return false;
  }
  // A Fault counts as failure. Its code and reason go into `error`, read from either SOAP 1.2
  // Code/Value and Reason/Text or SOAP 1.1 faultcode and faultstring; missing ones stay "".
  if (LocalName(payload.name()) == "Fault") {
    std::string code, reason;
    for (pugi::xml_node part : payload.children()) {
      const std::string_view name = LocalName(part.name());
      if (name == "Code") code = NodeText(part.find_child([](pugi::xml_node n) { return LocalName(n.name()) == "Value"; }));
      if (name == "Reason") reason = NodeText(part.find_child([](pugi::xml_node n) { return LocalName(n.name()) == "Text"; }));
      if (name == "faultcode") code = NodeText(part);      // SOAP 1.1
      if (name == "faultstring") reason = NodeText(part);  // SOAP 1.1
    }
    error = StrFormat("SOAP Fault %s: %s", code.c_str(), reason.c_str());
    return false;
  }
  payload_ = payload;
  return true;
}

CSoapAnswer::Binary CSoapAnswer::ReadBinary(pugi::xml_node element, std::size_t limit, std::string_view& bytes,
                                            std::size_t& size) {
  // `size` is reset first, so each early return without a measured length reports 0.
  size = 0;
  const pugi::xml_node child = element.first_child();
  // Only the first child is examined; an Include after other content is not found.
  if (child.type() == pugi::node_element && LocalName(child.name()) == "Include") {
    const std::string_view href = child.attribute("href").value();
    if (href.substr(0, 4) != "cid:") return Binary::kMissingAttachment;
    const auto found = attachments_.find(DecodeCid(href.substr(4)));
    if (found == attachments_.end()) return Binary::kMissingAttachment;
    size = found->second.size();
    // The refused length remains in `size` for the caller to report, and `bytes` is left
    // untouched.
    if (size > limit) return Binary::kTooLarge;
    bytes = found->second;
    return Binary::kOk;
  }
  // Base64 must be the first child, as text or CDATA; anything else, including an empty element,
  // is kNoContent.
  if (child.type() != pugi::node_pcdata && child.type() != pugi::node_cdata) return Binary::kNoContent;
  const std::string_view text = child.value();
  size_t digits = 0;
  // Counts Base64 characters up to the first '=' to estimate the length before decoding: "QUJD"
  // has 4 digits, so 4 * 3 / 4 = 3 bytes; "QUI=" stops at 3 digits, giving 2.
  for (const char c : text) {
    if (c == '=') break;
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/') ++digits;
  }
  size = digits * 3 / 4;
  if (size > limit) return Binary::kTooLarge;
  // The decoded bytes are stored in decoded_ so `bytes` can view storage the object owns; each
  // call adds one entry.
  decoded_.emplace_back();
  CUtil::Base64Decode(std::string(text), decoded_.back());
  bytes = decoded_.back();
  // The estimate is replaced by the length actually decoded.
  size = bytes.size();
  return Binary::kOk;
}

std::vector<std::string> CSoapAnswer::AttachmentIds() const {
  std::vector<std::string> ids;
  // The map keeps ids sorted, so the list comes out in byte order.
  for (const auto& [id, bytes] : attachments_) ids.push_back(id);
  return ids;
}
