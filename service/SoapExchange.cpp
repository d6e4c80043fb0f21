/*
 * ReadSoapCall checks that a decoded payload has the request shape and fills a SoapCall from it.
 * CSoapReply builds the answer document in pugixml, with a response_head and a body element named
 * after the operation plus _rsp. Fail rewrites the head and empties the body, and Attach records
 * MTOM attachments. Encode prints the document and hands it to EncodePieces together with the
 * attached bytes.
 */
#include "service/SoapExchange.h"

#include <sstream>

namespace {

constexpr const char* kVersion = "version01";

}  // namespace

int ReadSoapCall(pugi::xml_node payload, SoapCall& call) {
  if (LocalName(payload.name()) != "operation") return kReasonFormat;
  call.operation = payload.attribute("name").value();
  const pugi::xml_node head = payload.first_child();
  // The sequence is read before any check can refuse the call, so even a refused request gets its
  // sequence echoed.
  if (LocalName(head.name()) == "request_head") call.sequence = head.attribute("req_sequence").value();
  if (std::string_view(payload.attribute("version").value()) != kVersion || call.operation.empty()) {
    return kReasonFormat;
  }
  // The head must be the very first child, so a leading text or comment node is refused.
  if (head.type() != pugi::node_element || LocalName(head.name()) != "request_head") return kReasonFormat;
  call.user = head.attribute("user_name").value();
  call.password = head.attribute("password").value();
  call.passport = head.attribute("passport").value();
  // When host_id is absent this is "".
  call.hostId = head.child_value("host_id");
  call.body = head.next_sibling();
  // The body must directly follow the head and carry the operation's local name; for example,
  // operation "login" needs a <login> element there.
  if (call.body.type() != pugi::node_element || LocalName(call.body.name()) != call.operation) return kReasonFormat;
  return 0;
}

CSoapReply::CSoapReply(const std::string& operation, const std::string& sequence) {
  pugi::xml_node root = document_.append_child("operation");
  const std::string answer = operation + "_rsp";
  // An unreadable request gets an empty name and no body element.
  root.append_attribute("name").set_value(operation.empty() ? "" : answer.c_str());
  root.append_attribute("version").set_value(kVersion);
  head_ = root.append_child("response_head");
  // Only a number is echoed: the client compares it as one.
  head_.append_attribute("rsp_sequence").set_value(sequence.find_first_not_of("0123456789") == std::string::npos
                                                       ? sequence.c_str()
                                                       : "");
  head_.append_attribute("result").set_value("OK");
  if (!operation.empty()) body_ = root.append_child(answer.c_str());
}

void CSoapReply::Fail(int reason) {
  reason_ = reason;
  head_.attribute("result").set_value("FAIL");
  // Earlier children are removed, so a second Fail leaves one reason, while the head's attributes
  // stay.
  head_.remove_children();
  head_.append_child("reason").text().set(reason);
  if (body_) {  // a failed answer carries an empty body element
    const std::string name = body_.name();
    pugi::xml_node root = body_.parent();
    // A new element with the same name replaces the body, so everything the handler wrote into it
    // is dropped.
    root.remove_child(body_);
    body_ = root.append_child(name.c_str());
  }
}

void CSoapReply::Attach(pugi::xml_node element, std::shared_ptr<const IHeldBytes> bytes) {
  // Attachments are numbered 0, 1, 2 and so on in the order of the calls, and both vectors share
  // that index.
  attachmentIds_.push_back(AddXopInclude(element, static_cast<int>(attachmentIds_.size())));
  attachmentData_.push_back(std::move(bytes));
}

HttpAnswer CSoapReply::Encode() const {
  std::ostringstream text;
  // format_raw prints without indentation or line breaks.
  document_.document_element().print(text, "", pugi::format_raw);
  std::vector<SoapAttachment> attachments;
  for (size_t i = 0; i < attachmentIds_.size(); ++i) {
    attachments.push_back({attachmentIds_[i], attachmentData_[i]->data(), attachmentData_[i]->size()});
  }
  SoapEncodedPieces pieces = EncodePieces(text.str(), attachments);
  HttpAnswer answer;
  answer.contentType = std::move(pieces.contentType);
  // The first piece is the SOAP text, and the remaining pieces go into texts in order. more shares
  // ownership of the attachment bytes with the reply.
  answer.body.text = std::move(pieces.texts.front());
  answer.body.more = attachmentData_;
  answer.body.texts.assign(std::make_move_iterator(pieces.texts.begin() + 1),
                           std::make_move_iterator(pieces.texts.end()));
  return answer;
}

void SetAttribute(pugi::xml_node node, const char* name, const std::string& value) {
  node.append_attribute(name).set_value(value.c_str());
}

void SetAttribute(pugi::xml_node node, const char* name, long long value) {
  node.append_attribute(name).set_value(value);
}
