/*
 * Checks CBack, a SOAP client for a file-sync service, against a ScriptedServer that records each
 * request and answers from a queue of scripted replies. In most tests the fixture gives a client
 * that is already initialised and has credentials; the test queues a reply with Reply or Push,
 * makes one client call, and checks the return value and outputs. It then checks the request the
 * server received, decoded by DecodeRequest, and the lines in LogCapture. A reply must be queued
 * before the call it answers. The server, log and client are shared across a test's calls, so
 * request sequence numbers and stored reasons carry from one call to the next.
 */
#include "protocol/Back.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Util.h"
#include "platform/CodePage.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/protocol/SoapTestKit.h"

namespace {

// Service path that each request is expected to be POSTed to; the tests compare the received URL
// with it exactly.
constexpr const char* kPath = "/axis2/services/vor_service_bs";
// Tests expect this value in each request head's password attribute, and expect it never to appear
// in the log.
constexpr const char* kDigest = "5E695B232BFF9E67";  // MD5("secret") = 5ebe2294ecd0e0f0...
// Three distinct 32-character chunk keys, so tests can tell which chunk landed at which position.
const std::string kKeyA(32, 'a');
const std::string kKeyB(32, 'b');
const std::string kKeyC(32, 'c');

// Sets the timeout before Init, then calls SetCredentials after Init. SetCredentials is what puts
// the digest and the passport "PASS-1" into the heads: after a plain re-Init, the sequence test
// still sees the password sent as "secret".
std::unique_ptr<CBack> MakeBack(const std::string& url, int timeoutMs = 10000) {
  auto back = std::make_unique<CBack>();
  back->SetCallTimeout(timeoutMs);
  EXPECT_EQ(back->Init(url, "alice", "secret", "HOST-7", ""), 1);
  back->SetCredentials("alice", "secret", "PASS-1");
  return back;
}

// Builds the payload of a compressed listing: the text is zlib-deflated and then Base64-encoded.
// Tests put the uncompressed length in the compress attribute next to it.
std::string Compressed(const std::string& text) {
  // compressBound gives the worst-case deflated size. compress overwrites size with the bytes it
  // actually wrote, and resize then trims the buffer to that length.
  uLongf size = compressBound(text.size());
  std::string packed(size, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
                     text.size()),
            Z_OK);
  packed.resize(size);
  std::string base64;
  CUtil::Base64Encode(packed.data(), packed.size(), base64);
  return base64;
}

// Sets (or removes, given null) an environment value for one scope.
class ScopedEnv {
 public:
  // Remembers any earlier value before changing it, so the destructor can put it back. The comma
  // expression stores the old text and marks it present in one statement.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old, hadOld_ = true;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  // Restores the earlier value, or unsets the name if it was not set before.
  ~ScopedEnv() { hadOld_ ? setenv(name_.c_str(), old_.c_str(), 1) : unsetenv(name_.c_str()); }

 private:
  std::string name_;
  std::string old_;
  // Tells "was not set" apart from "was set to an empty string", which old_ alone cannot do.
  bool hadOld_ = false;
};

// Gives each test a fresh server, log capture and client. Members are destroyed in reverse order:
// last_, then back_, then server_, then log_. So the client goes before the server it talks to,
// and the log outlives both.
class BackTest : public testing::Test {
 protected:
  // The server member is already constructed here, so its URL is valid for the client's endpoint.
  void SetUp() override { back_ = MakeBack(server_.Url(kPath)); }
  // Resets the local code page so that a test which sets GBK does not change how names are
  // converted in later tests.
  void TearDown() override { platform::SetLocalCodePage(""); }

  // Returns an empty payload and records a failure when the request was never made, instead of
  // indexing past the end of the list.
  CapturedPayload Sent(size_t index) {
    const std::vector<ReceivedRequest> requests = server_.Requests();
    if (requests.size() <= index) {
      ADD_FAILURE() << "no request " << index;
      return {};
    }
    return DecodeRequest(requests[index]);
  }
  // The body element of the last request.
  pugi::xml_node LastBody() {
    // Keeps the decoded request in last_ so the node returned below stays backed by a payload that
    // is still alive after this call.
    last_ = Sent(server_.RequestCount() - 1);
    // The body is the element right after request_head inside the operation element.
    return last_.payload.child("request_head").next_sibling();
  }
  // Queues an answer with an OK head for the named operation. It must be called before the client
  // call it is meant to answer.
  void Reply(const std::string& operation, const std::string& body) { server_.Push(SoapReply(Answer(operation, body))); }

  LogCapture log_;
  ScriptedServer server_;
  std::unique_ptr<CBack> back_;
  CapturedPayload last_;
};

// ---------------------------------------------------------------------------
// Requests

TEST_F(BackTest, EveryOperationSendsTheHeadAndItsBodyAttributesInOrder) {
  // One row per client operation: the lambda makes the call, and body holds the exact attribute
  // list expected on the body element, in order.
  struct Case {
    const char* operation;
    std::function<void(CBack&)> call;
    AttributeList body;
  };
  // Output targets the lambdas write into. Their values are ignored here, because this test checks
  // only what was sent.
  std::string text;
  CInfoAttrMap messages;
  std::vector<CFileInfo> all;
  CFileInfo one;
  CBack::FileMap map;
  const Case cases[] = {
      {"obtain_host_id", [&](CBack& b) { b.GetHostID("PC <1> & \"co\"", text); },
       {{"computer_name", "PC <1> & \"co\""}}},
      {"login", [&](CBack& b) { b.Login(text); }, {}},
      {"obtain_root_folder", [&](CBack& b) { b.GetServerRoot(text); }, {}},
      {"system_message", [&](CBack& b) { b.GetSystemMessage(messages); }, {}},
      {"download_all_file", [&](CBack& b) { b.DownloadAll(text, all); }, {}},
      {"download_specific_file", [&](CBack& b) { b.Download("R/docs/a&b.txt", text, one); },
       {{"file_name", "R/docs/a&b.txt"}}},
      {"file_list", [&](CBack& b) { b.GetList("R", text, map); },
       {{"folder_name", "R"}, {"recursive", "yes"}, {"show_delete", "no"}}},
      {"rename", [&](CBack& b) { b.Rename("R/a.txt", "77/b\tc\nd\r.txt", text); },
       {{"old_file_name", "R/a.txt"}, {"new_file_name", "77/b\tc\nd\r.txt"}}},
      {"remove", [&](CBack& b) { b.Remove("R/old", text); }, {{"file_name", "R/old"}, {"purge_flag", "no"}}},
  };
  // Mirrors req_sequence: the first request of the fixture's client carries 1, and each call adds
  // one.
  int sequence = 0;
  for (const Case& c : cases) {
    // An answer with an empty body is enough to finish the call, since only the outgoing request
    // is inspected.
    Reply(c.operation, "");
    c.call(*back_);
    ++sequence;
    SCOPED_TRACE(c.operation);
    // back() is the request made by the call just above.
    const ReceivedRequest raw = server_.Requests().back();
    EXPECT_EQ(raw.method, "POST");
    EXPECT_EQ(raw.url, kPath);
    EXPECT_EQ(raw.Header("Content-Type"), "application/soap+xml;charset=UTF-8");

    const CapturedPayload sent = DecodeRequest(raw);
    EXPECT_STREQ(sent.payload.name(), "operation");
    // Attributes returns an ordered list, so this comparison also fixes the order name, version,
    // src.
    EXPECT_EQ(Attributes(sent.payload),
              (AttributeList{{"name", c.operation}, {"version", "version01"}, {"src", "windows"}}));
    const pugi::xml_node head = sent.payload.first_child();
    EXPECT_STREQ(head.name(), "request_head");
    // The password travels as the digest and the passport as given to SetCredentials, both as head
    // attributes. host_id is a child element instead.
    EXPECT_EQ(Attributes(head), (AttributeList{{"user_name", "alice"},
                                               {"password", kDigest},
                                               {"passport", "PASS-1"},
                                               {"req_sequence", std::to_string(sequence)}}));
    EXPECT_STREQ(head.child_value("host_id"), "HOST-7");
    const pugi::xml_node body = head.next_sibling();
    EXPECT_STREQ(body.name(), c.operation);
    // The rename case puts tab, newline and carriage return into an attribute. For this comparison
    // to pass they must survive parsing unchanged.
    EXPECT_EQ(Attributes(body), c.body);
    // The body carries attributes only: no child elements and nothing after it.
    EXPECT_FALSE(body.first_child());
    EXPECT_FALSE(body.next_sibling());
  }
  // Markup characters travel escaped: "&" exactly as CUtil::XmlText writes it.
  const std::vector<ReceivedRequest> raw = server_.Requests();
  // Index 0 is obtain_host_id and index 5 is download_specific_file, following the order of the
  // cases table. These searches check the raw text, not the parsed value.
  EXPECT_NE(raw[0].body.find("computer_name=\"PC &lt;1&gt; &amp; &quot;co&quot;\""), std::string::npos);
  EXPECT_NE(raw[5].body.find("file_name=\"R/docs/a&amp;b.txt\""), std::string::npos);
}

// Three logins bring the counter to 3. FreeAxis2c sets it back to 0 and drops the connection.
// After a new Init, the next request starts again at 1.
TEST_F(BackTest, SequenceCountsEveryHeadAndRestartsAfterFreeAxis2c) {
  std::string result;
  for (int i = 0; i < 3; ++i) {
    Reply("login", "<login_rsp/>");
    EXPECT_EQ(back_->Login(result), 1);
  }
  EXPECT_EQ(back_->RequestSequence(), 3);
  back_->FreeAxis2c();
  EXPECT_EQ(back_->RequestSequence(), 0);
  // This call sends nothing: the server ends up with four requests, the three before and the one
  // after the new Init.
  EXPECT_EQ(back_->Login(result), 0) << "no connection after FreeAxis2c";
  ASSERT_EQ(back_->Init(server_.Url(kPath), "alice", "secret", "HOST-7", ""), 1);
  Reply("login", "<login_rsp/>");
  EXPECT_EQ(back_->Login(result), 1);

  const std::vector<ReceivedRequest> requests = server_.Requests();
  // Four requests: three before FreeAxis2c and one after the new Init. The failed call in between
  // is not among them.
  ASSERT_EQ(requests.size(), 4u);
  const char* expected[] = {"1", "2", "3", "1"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_STREQ(DecodeRequest(requests[i]).payload.child("request_head").attribute("req_sequence").value(),
                 expected[i]);
  }
  // Init keeps the password as given until SetCredentials.
  EXPECT_STREQ(DecodeRequest(requests[3]).payload.child("request_head").attribute("password").value(), "secret");
}

// The digest comes out in upper case whether CUtil's upper-case setting is 1 or 0, and an empty
// password gives an empty digest. The last line sets the setting to 0, so later tests see that
// value.
TEST_F(BackTest, PasswordDigestIsSixteenUpperCaseDigitsAndEmptyForNoPassword) {
  EXPECT_EQ(CSoapFrame::PasswordDigest("secret"), kDigest);
  EXPECT_EQ(CSoapFrame::PasswordDigest(""), "");
  CUtil::SetDigestUpperCase(1);
  EXPECT_EQ(CSoapFrame::PasswordDigest("secret"), kDigest);
  CUtil::SetDigestUpperCase(0);
}

// The scripted answer echoes passport="PASS-1" in its head. So the log must mask the passport in
// the answer as well as in the request, where both secrets show as "***".
TEST_F(BackTest, RequestAndAnswerLogsHideThePasswordAndThePassport) {
  std::string result;
  server_.Push(SoapReply("<operation name=\"login\" version=\"version01\"><response_head result=\"OK\" "
                         "passport=\"PASS-1\"/><login_rsp/></operation>"));
  ASSERT_EQ(back_->Login(result), 1);
  EXPECT_TRUE(log_.Contains("[CBack::Login]: request:<operation name=\"login\" version=\"version01\" src=\"windows\">"
                            "<request_head user_name=\"alice\" password=\"***\" passport=\"***\" req_sequence=\"1\">"
                            "<host_id>HOST-7</host_id></request_head><login/></operation>"))
      << log_.Text();
  EXPECT_TRUE(log_.Contains("[CBack::ParseOmHead]: reponse:<operation name=\"login\""));
  // Neither secret may appear anywhere in the captured log, not only in the request line.
  EXPECT_FALSE(log_.Contains(kDigest));
  EXPECT_FALSE(log_.Contains("PASS-1"));
}

// ---------------------------------------------------------------------------
// The answer head

TEST_F(BackTest, HeadChecksRefuseMalformedHeads) {
  // Each malformed answer must make Login return 0 and leave the given line in the log. With no
  // version attribute the line shows an empty value between "VER" and "with".
  struct Case {
    const char* what;
    std::string payload;
    const char* line;
  };
  const Case cases[] = {
      {"other version", "<operation version=\"version02\"><response_head result=\"OK\"/><login_rsp/></operation>",
       "Mismatched VER version02 with version01"},
      {"no version", "<operation><response_head result=\"OK\"/><login_rsp/></operation>",
       "Mismatched VER  with version01"},
      {"body is no operation element", "<answer version=\"version01\"><response_head result=\"OK\"/></answer>",
       "Mismatched element \"answer\" with \"operation\""},
      {"no head", "<operation version=\"version01\"/>", "Fail to get a node HEAD"},
      {"head of another name", "<operation version=\"version01\"><head result=\"OK\"/></operation>",
       "Mismatched element \"head\" with \"response_head\""},
      {"failure without reason", "<operation version=\"version01\"><response_head result=\"6\"/></operation>",
       "Fail to get a node child"},
      {"failure with another child",
       "<operation version=\"version01\"><response_head result=\"6\"><why>6</why></response_head></operation>",
       "Mismatched element \"why\" with \"reason\""},
  };
  for (const Case& c : cases) {
    server_.Push(SoapReply(c.payload));
    std::string result;
    EXPECT_EQ(back_->Login(result), 0) << c.what;
    EXPECT_TRUE(log_.Contains(c.line)) << c.what;
  }
  // Login adds its own line about the head on top of the detailed line from the head check.
  EXPECT_TRUE(log_.Contains("[CBack::Login]: Fail to parse the responsed head"));
}

// The last two arguments of Answer set the head's result and reason. A failed head makes the call
// return 0, puts the result into the output text, and stores the reason in two places: GetReason
// and GetLastReason.
TEST_F(BackTest, FailedHeadKeepsTheReasonUntilAnOkAnswer) {
  std::string text;
  server_.Push(SoapReply(Answer("obtain_host_id", "", "", "FAIL", "2")));
  EXPECT_EQ(back_->GetHostID("pc", text), 0);
  EXPECT_EQ(text, "FAIL");
  EXPECT_EQ(back_->GetReason(), "2");
  EXPECT_EQ(back_->GetLastReason(), "2");
  EXPECT_TRUE(log_.Contains("[CBack::ParseOmHead]: Return FAIL for 2"));
  EXPECT_TRUE(log_.Contains("[CBack::GetHostID]: Get a ack (FAIL) with reason (2)"));

  // ClearReason empties only the current reason. The last reason stays until an OK answer arrives.
  back_->ClearReason();
  EXPECT_EQ(back_->GetReason(), "");
  EXPECT_EQ(back_->GetLastReason(), "2");

  server_.Push(SoapReply(Answer("obtain_root_folder", "", "", "ERR", "6")));
  EXPECT_EQ(back_->GetServerRoot(text), 0);
  EXPECT_TRUE(log_.Contains("[CBack::GetServerRoot]: get a ack (ERR) with reason (6)"));
  EXPECT_EQ(back_->GetReason(), "6");

  // A back-server answer needs no rsp_sequence, and a wrong one is not checked.
  server_.Push(SoapReply(Answer("obtain_host_id", "<obtain_host_id_rsp host_id=\"H-9\"/>", " rsp_sequence=\"99\"")));
  EXPECT_EQ(back_->GetHostID("pc", text), 1);
  EXPECT_EQ(text, "H-9");
  // An OK answer clears both stored reasons.
  EXPECT_EQ(back_->GetReason(), "");
  EXPECT_EQ(back_->GetLastReason(), "");
}

// ---------------------------------------------------------------------------
// No answer at all

TEST_F(BackTest, EveryKindOfMissingAnswerFailsWithTheEngineLineAsReason) {
  // Each reply that carries no usable answer must fail with the engine's error line inside the
  // reason, leave the output string as it was, and leave the last reason empty. So only a head's
  // reason counts as a last reason.
  struct Case {
    const char* what;
    ScriptedReply reply;
    const char* line;
  };
  ScriptedReply fault = SoapReply(
      "<soapenv:Fault><soapenv:Code><soapenv:Value>soapenv:Sender</soapenv:Value></soapenv:Code><soapenv:Reason>"
      "<soapenv:Text>bad request</soapenv:Text></soapenv:Reason></soapenv:Fault>");
  // A copy of the SOAP fault whose HTTP status is changed to 500. It checks that both the status
  // and the fault text show up in the reason.
  ScriptedReply fault500 = fault;
  fault500.status = 500;
  const Case cases[] = {
      {"HTTP 500", Status(500, "oops"), "Error code: 2(HTTP status 500)"},
      {"HTTP 500 with a fault", fault500, "Error code: 2(HTTP status 500, SOAP Fault soapenv:Sender: bad request)"},
      {"HTTP 404", Status(404), "Error code: 2(HTTP status 404)"},
      {"SOAP Fault", fault, "Error code: 3(SOAP Fault soapenv:Sender: bad request)"},
      {"malformed XML", SoapReply("<operation version=\"version01\">"), "Error code: 4(malformed XML answer"},
      {"no envelope", Status(200, "<operation/>", "application/soap+xml"), "Error code: 4(answer is not a SOAP"},
      // libcurl retries once when a reused connection closes without an answer.
      {"dropped connection", Action(ScriptedReply::Action::kDrop), "Error code: 1(Empty reply from server)"},
  };
  // Requests beyond the queued reply are dropped too, so libcurl's retry in the dropped-connection
  // case also gets no answer.
  server_.SetFallback(Action(ScriptedReply::Action::kDrop));
  for (const Case& c : cases) {
    server_.Push(c.reply);
    std::string result = "unchanged";
    EXPECT_EQ(back_->Login(result), 0) << c.what;
    EXPECT_EQ(result, "unchanged") << c.what;
    const std::string prefix = "Fail to get a reponse, stub invoke FAILED: ";
    // rfind with position 0 returning 0 means the reason starts with the prefix.
    EXPECT_EQ(back_->GetReason().rfind(prefix, 0), 0u) << c.what << ": " << back_->GetReason();
    EXPECT_NE(back_->GetReason().find(c.line), std::string::npos) << c.what << ": " << back_->GetReason();
    // The full reason is also written to the log by ParseOmHead.
    EXPECT_TRUE(log_.Contains("[CBack::ParseOmHead]: " + back_->GetReason())) << c.what;
    EXPECT_EQ(back_->GetLastReason(), "") << c.what;
  }
}

// The fixture client has a 10000 ms timeout; this one has 300 ms. Finishing well under 5 seconds
// against a server that never answers shows that the per-call timeout is what ends the call.
TEST_F(BackTest, AServerThatNeverAnswersEndsInTheCallTimeOut) {
  // The reply is queued on the fixture's server, which is the server the quick client talks to.
  server_.Push(Action(ScriptedReply::Action::kHang));
  const std::unique_ptr<CBack> quick = MakeBack(server_.Url(kPath), 300);
  std::string result;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(quick->Login(result), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_NE(quick->GetReason().find("Error code: 1(Operation timed out after"), std::string::npos)
      << quick->GetReason();
}

// The inner server is destroyed at the end of its block, so its port no longer accepts connections
// and the call fails at connect time.
TEST_F(BackTest, ARefusedConnectionFailsAtOnce) {
  std::string url;
  {
    ScriptedServer gone;
    url = gone.Url(kPath);
  }
  const std::unique_ptr<CBack> orphan = MakeBack(url);
  std::string result;
  EXPECT_EQ(orphan->Login(result), 0);
  EXPECT_NE(orphan->GetReason().find("Error code: 1(Failed to connect to 127.0.0.1 port"), std::string::npos)
      << orphan->GetReason();
}

// ---------------------------------------------------------------------------
// Proxies: every accepted mode is an HTTP proxy for the SOAP clients

// HTTP proxies here; SOCKS proxies are real servers in the end-to-end tests.
TEST_F(BackTest, ProxyModesSendTheCallThroughTheProxy) {
  // A second scripted server acts as the proxy and records the requests sent through it. The
  // endpoint uses the reserved .invalid domain, which does not resolve, so a successful call to it
  // must have gone through the proxy.
  ScriptedServer proxy;
  const std::string endpoint = "http://vessa-service.invalid:8080/axis2/services/vor_service_bs";
  const std::string proxyAddress = "127.0.0.1:" + std::to_string(proxy.Port());
  struct Case {
    const char* mode;
    const char* user;
    const char* environment;  // http_proxy
    bool viaProxy;
    const char* authorization;
  };
  const std::string environmentProxy = "http://" + proxyAddress;
  // Four rows: HTTP mode with a user sends Basic proxy authorization; mode 浏览器设置 uses http_proxy
  // from the environment; an empty mode ignores http_proxy even when it is set; and mode 浏览器设置
  // with no http_proxy goes direct.
  const Case cases[] = {
      {"HTTP", "puser", nullptr, true, "Basic cHVzZXI6cHBhc3M="},  // puser:ppass
      {"浏览器设置", "", environmentProxy.c_str(), true, ""},
      {"", "", environmentProxy.c_str(), false, ""},
      {"浏览器设置", "", nullptr, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("mode ") + c.mode);
    // Declared inside the loop, so each case sets or clears http_proxy and the value is restored
    // when the iteration ends.
    ScopedEnv env("http_proxy", c.environment);
    CBack client;
    client.SetCallTimeout(3000);
    // A proxy password is passed only when a proxy user is set.
    client.SetProxy(c.mode, proxyAddress, c.user, c.user[0] ? "ppass" : "");
    // Direct cases use the real server's URL, since the .invalid host could not be reached without
    // the proxy.
    ASSERT_EQ(client.Init(c.viaProxy ? endpoint : server_.Url(kPath), "alice", "secret", "HOST-7", ""), 1);
    // Counting from before makes the check below apply to this case alone, not to the cases before
    // it.
    const size_t before = proxy.RequestCount();
    (c.viaProxy ? proxy : server_).Push(SoapReply(Answer("login", "<login_rsp/>")));
    std::string result;
    EXPECT_EQ(client.Login(result), 1);
    EXPECT_EQ(proxy.RequestCount(), before + (c.viaProxy ? 1 : 0));
    if (c.viaProxy) {
      const ReceivedRequest seen = proxy.Requests().back();
      EXPECT_EQ(seen.url, endpoint);
      // An HTTP proxy gets the absolute endpoint URL as the request target, and authorization only
      // in the HTTP mode with a user.
      EXPECT_EQ(seen.Header("Proxy-Authorization"), c.authorization);
    }
  }
}

// ---------------------------------------------------------------------------
// Account operations

TEST_F(BackTest, AccountAnswersFillTheirOutputs) {
  // Each OK answer copies one attribute of its body into the text output: host_id for GetHostID
  // and root_folder for GetServerRoot.
  std::string text;
  Reply("obtain_host_id", "<obtain_host_id_rsp host_id=\"H-42\"/>");
  EXPECT_EQ(back_->GetHostID("pc", text), 1);
  EXPECT_EQ(text, "H-42");

  Reply("obtain_root_folder", "<obtain_root_folder_rsp root_folder=\"alice_root\"/>");
  EXPECT_EQ(back_->GetServerRoot(text), 1);
  EXPECT_EQ(text, "alice_root");

  // The head's "OK" logs the user in even when the body has another name.
  Reply("login", "<welcome/>");
  EXPECT_EQ(back_->Login(text), 1);
  EXPECT_EQ(text, "OK");
  // The body of the wrong name is logged but does not fail the login, and the output becomes the
  // head's result "OK".
  EXPECT_TRUE(log_.Contains("[CBack::ParseOmLogin]: Fail to get a element"));
}

// An "OK" head whose body cannot be read must not hand out "OK" as a host
// id or a root folder name.
TEST_F(BackTest, AccountValuesFromAnUnreadableBodyAreFailures) {
  // A body element of another name, or no body at all, makes these calls return 0 even under an OK
  // head.
  std::string text;
  Reply("obtain_host_id", "<host_rsp host_id=\"H-42\"/>");
  EXPECT_EQ(back_->GetHostID("pc", text), 0);
  EXPECT_TRUE(log_.Contains("[CBack::ParseOmGetHostID]: Fail to get a element"));
  Reply("obtain_root_folder", "");
  EXPECT_EQ(back_->GetServerRoot(text), 0);
  EXPECT_TRUE(log_.Contains("[CBack::ParseOmGetServerRoot]: Fail to get a body node"));
}

// Entries already in the map are not replaced. For a repeated id the first message wins. A message
// without attributes gets type 0 and empty info. An element that is not a message stops the parse:
// entries before it stay, entries after it are skipped, and the call returns 0.
TEST_F(BackTest, SystemMessagesKeepTheFirstOfAnIdAndStopAtAForeignChild) {
  CInfoAttrMap messages;
  // Id 9 is filled in before the call, so the answer's id 9 ("new") must not replace it.
  messages.emplace(9, CInfoAttr{9, 1, 1, 1, "old"});
  Reply("system_message",
        "<system_message_rsp><message id=\"3\" type=\"2\" create_time=\"1000\" expire_time=\"2000\" info=\"hello &amp; "
        "bye\"/><message id=\"3\" type=\"5\" info=\"second\"/><message id=\"9\" info=\"new\"/><message id=\"4\"/>"
        "</system_message_rsp>");
  ASSERT_EQ(back_->GetSystemMessage(messages), 1);
  ASSERT_EQ(messages.size(), 3u);
  // Id 3 appears twice; type 2 comes from the first message, not 5 from the second. Its info
  // arrives with "&amp;" decoded.
  EXPECT_EQ(messages[3].type, 2);
  EXPECT_EQ(messages[3].createTime, 1000);
  EXPECT_EQ(messages[3].expireTime, 2000);
  EXPECT_EQ(messages[3].info, "hello & bye");
  EXPECT_EQ(messages[9].info, "old");
  EXPECT_EQ(messages[4].type, 0);
  EXPECT_EQ(messages[4].info, "");

  Reply("system_message", "<system_message_rsp/>");
  EXPECT_EQ(back_->GetSystemMessage(messages), 1);
  // An empty answer succeeds and leaves the three entries as they were.
  EXPECT_EQ(messages.size(), 3u);

  Reply("system_message", "<system_message_rsp><message id=\"5\"/><notice id=\"6\"/><message id=\"7\"/>"
                          "</system_message_rsp>");
  EXPECT_EQ(back_->GetSystemMessage(messages), 0);
  // Id 5 comes before the notice element and is kept; id 7 comes after it and is never read.
  EXPECT_TRUE(messages.count(5));
  EXPECT_FALSE(messages.count(7));
  EXPECT_TRUE(log_.Contains("Mismatched element \"notice\" with \"message\""));
  EXPECT_TRUE(log_.Contains("[CBack::ParseOmSystemMessage]: Fail to get a node"));

  Reply("system_message", "<system_message_rsp><message id=\"x1\"/></system_message_rsp>");
  EXPECT_EQ(back_->GetSystemMessage(messages), 0);
  // A non-numeric id fails the call, and the bad value is logged.
  EXPECT_TRUE(log_.Contains("[CBack::ParseOmSystemMessage]: Invalid number {x1} in attribute id"));
}

// ---------------------------------------------------------------------------
// Listings

const char* const kListing =
    "<file file_name=\"R/Docs/Report.TXT\" modify_time=\"129000000000000001\" dir_flag=\"no\" file_size=\"5000000\">"
    "<chunk_list chunk_num=\"2\">aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa,bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb</chunk_list></file>"
    "<file file_name=\"R/Docs\" modify_time=\"5\" dir_flag=\"yes\" shared=\"no\"/>"
    "<file file_name=\"R/Team\" modify_time=\"6\" dir_flag=\"yes\" shared=\"yes\" folder_id=\"17\" owner_name=\"bob\"/>"
    "<file file_name=\"\" modify_time=\"1\" dir_flag=\"no\"/>"
    "<file file_name=\"R/empty.txt\" modify_time=\"7\" dir_flag=\"no\" file_size=\"0\"><chunk_list chunk_num=\"0\"/>"
    "</file>"
    "<file file_name=\"R/odd\" modify_time=\"8\" dir_flag=\"maybe\"/>";

// Six entries go in and five come out, because the entry with an empty file_name is dropped. Keys
// are the lower-cased paths, while path keeps the original case. A shared folder's dir holds its
// folder_id (17), an unshared folder gives 1, and dir_flag "maybe" counts as a file of size 0. The
// 18-digit time needs a 64-bit mtime.
void ExpectListing(CBack::FileMap& files) {
  ASSERT_EQ(files.size(), 5u);
  const CFileInfo& report = files.at("r/docs/report.txt");
  EXPECT_EQ(report.path, "R/Docs/Report.TXT");
  EXPECT_EQ(report.dir, 0);
  EXPECT_EQ(report.size, 5000000);
  EXPECT_EQ(report.mtime, 129000000000000001LL);
  EXPECT_EQ(report.chunkCount, 2);
  ASSERT_EQ(report.chunks.size(), 2u);
  // The comma-separated chunk_list is split into one chunk per key, in order, so the second chunk
  // carries the second key.
  EXPECT_EQ(report.chunks[1].key, kKeyB);
  EXPECT_EQ(files.at("r/docs").dir, 1);
  EXPECT_EQ(files.at("r/team").dir, 17);
  EXPECT_EQ(files.at("r/team").owner, "bob");
  EXPECT_EQ(files.at("r/empty.txt").chunks.size(), 0u);
  EXPECT_EQ(files.at("r/odd").dir, 0);
  EXPECT_EQ(files.at("r/odd").size, 0);
}

// The same listing sent plain (compress="0") and compressed (compress=length) must give the same
// map. Plain parsing logs the entry without a name.
TEST_F(BackTest, PlainAndCompressedListingsGiveTheSameEntries) {
  std::string result;
  CBack::FileMap plain;
  Reply("file_list", std::string("<file_list_rsp compress=\"0\">") + kListing + "</file_list_rsp>");
  ASSERT_EQ(back_->GetList("R", result, plain), 1);
  ExpectListing(plain);
  EXPECT_TRUE(log_.Contains("[CBack::ParseOmGetList]: file name is NULL!"));

  const std::string text = kListing;
  CBack::FileMap compressed;
  // The compress attribute carries the length of the uncompressed text.
  Reply("file_list", "<file_list_rsp compress=\"" + std::to_string(text.size()) + "\">" + Compressed(text) +
                         "</file_list_rsp>");
  ASSERT_EQ(back_->GetList("R", result, compressed), 1);
  ExpectListing(compressed);

  // Without the attribute the form is plain; keys already present stay.
  CBack::FileMap kept;
  // This key already exists before the call. The owner "earlier" surviving shows that existing
  // entries are not overwritten, and the size of 5 shows the existing key was not counted twice.
  kept["r/docs"] = CFileInfo("R/Docs", 1, 0);
  kept["r/docs"].owner = "earlier";
  Reply("file_list", std::string("<file_list_rsp>") + kListing + "</file_list_rsp>");
  ASSERT_EQ(back_->GetList("R", result, kept), 1);
  EXPECT_EQ(kept.at("r/docs").owner, "earlier");
  EXPECT_EQ(kept.size(), 5u);
}

// A large compressed listing is read in slices of entries; every entry
// arrives whatever slice it falls in, and a comment across a slice's end
// (the service sends none) refuses the listing rather than hiding entries.
TEST_F(BackTest, ALargeCompressedListingGivesEveryEntry) {
  // Some 2.6 MB: it inflates in several pieces, and both the pieces and the
  // slices of entries end inside an entry.
  std::string text;
  // Each entry is well over 100 bytes, so 20000 of them give a text of some megabytes.
  constexpr int kEntries = 20000;
  std::vector<int> atPieceEnds;
  for (int i = 0; i < kEntries; ++i) {
    const std::size_t before = text.size();
    text += "<file file_name=\"R/f" + std::to_string(i) + "\" modify_time=\"" + std::to_string(i + 1) +
            "\" dir_flag=\"no\" file_size=\"1\">\n<chunk_list chunk_num=\"1\">" + std::string(32, 'a') +
            "</chunk_list></file>\n";
    // Records each entry that starts in one MiB and ends in the next. Example: an entry spanning
    // byte 1048500 to byte 1048700 gives 0 before and 1 after, so it is recorded.
    if (before / (1 << 20) != text.size() / (1 << 20)) atPieceEnds.push_back(i);
  }
  // Exactly two boundary entries means the text crosses two MiB marks, which the comment above
  // relies on.
  ASSERT_EQ(atPieceEnds.size(), 2u);
  std::string result;
  CBack::FileMap files;
  Reply("file_list", "<file_list_rsp compress=\"" + std::to_string(text.size()) + "\">" + Compressed(text) +
                         "</file_list_rsp>");
  ASSERT_EQ(back_->GetList("R", result, files), 1);
  ASSERT_EQ(files.size(), static_cast<std::size_t>(kEntries));
  // Checks the first and last entries, the indices around 2048 and 4096, and the neighbours of
  // each entry that crosses a MiB mark.
  std::vector<int> checked = {0, 2047, 2048, 2049, 4095, 4096, kEntries - 1};
  for (const int i : atPieceEnds) checked.insert(checked.end(), {i - 1, i, i + 1});
  for (const int i : checked) {
    const std::string key = "r/f" + std::to_string(i);
    ASSERT_EQ(files.count(key), 1u) << key;
    // Matching mtime i + 1 shows the key holds its own entry and not a neighbour's.
    EXPECT_EQ(files.at(key).mtime, i + 1) << key;
  }

  // A damaged stream is refused, though entries were read before its end.
  std::string damaged;
  // The last byte of a zlib stream belongs to its Adler-32 trailer. Flipping its low bit leaves
  // the data readable but makes inflate report Z_DATA_ERROR, which is -3.
  CUtil::Base64Decode(Compressed(text), damaged);
  damaged.back() = static_cast<char>(damaged.back() ^ 1);  // the checksum
  std::string damagedText;
  CUtil::Base64Encode(damaged.data(), damaged.size(), damagedText);
  Reply("file_list", "<file_list_rsp compress=\"" + std::to_string(text.size()) + "\">" + damagedText +
                         "</file_list_rsp>");
  CBack::FileMap notTaken;
  EXPECT_EQ(back_->GetList("R", result, notTaken), 0);
  EXPECT_TRUE(log_.Contains(" UnCompress string fail, error code :-3"));

  const std::size_t middle = text.find("<file file_name=\"R/f3000\"");
  // The comment opens 100 bytes before entry R/f3000, so it starts inside an earlier entry and
  // runs to the end of the text. It therefore crosses slice ends, and the listing must be refused.
  const std::string commented = text.substr(0, middle - 100) + "<!--" + text.substr(middle - 100) + "-->";
  CBack::FileMap refused;
  Reply("file_list", "<file_list_rsp compress=\"" + std::to_string(commented.size()) + "\">" +
                         Compressed(commented) + "</file_list_rsp>");
  EXPECT_EQ(back_->GetList("R", result, refused), 0);
  EXPECT_TRUE(log_.Contains("Fail to parse the decompressed listing"));
}

// Each bad listing must make GetList return 0 and log its own line.
TEST_F(BackTest, BadListingsFailWithTheirLine) {
  const std::string small = "<file file_name=\"R/a\" modify_time=\"1\" dir_flag=\"yes\"/>";
  // The 200 spaces make the text much longer than the announced 10 bytes, so inflating into that
  // size fails with Z_BUF_ERROR, which is -5.
  const std::string big = std::string(200, ' ') + small;
  struct Case {
    const char* what;
    std::string body;
    std::string line;
  };
  // 268435456 is 256 MiB, so 268435457 is one byte over the limit. The size is refused from the
  // attribute before anything is inflated.
  const Case cases[] = {
      {"announced shorter than it inflates",
       "<file_list_rsp compress=\"10\">" + Compressed(big) + "</file_list_rsp>",
       "[CUtil::UnCompress]:  UnCompress string fail, error code :-5"},
      {"inflates a little longer than announced",
       "<file_list_rsp compress=\"" + std::to_string(big.size() - 2) + "\">" + Compressed(big) + "</file_list_rsp>",
       "Decompressed listing of " + std::to_string(big.size()) + " bytes is longer than the announced " +
           std::to_string(big.size() - 2)},
      {"does not inflate", "<file_list_rsp compress=\"100\">bm90IHpsaWIgZGF0YQ==</file_list_rsp>",
       " UnCompress string fail, error code :-3"},
      {"announced above 256 MiB", "<file_list_rsp compress=\"268435457\">eJwDAAAAAAE=</file_list_rsp>",
       "Refused a listing announced as 268435457 bytes (limit 268435456)"},
      {"inflates to no XML", "<file_list_rsp compress=\"7\">" + Compressed("<file a") + "</file_list_rsp>",
       "Fail to parse the decompressed listing"},
      {"non-numeric compress", "<file_list_rsp compress=\"yes\"/>", "Invalid number {yes} in attribute compress"},
      {"file without chunk list",
       "<file_list_rsp><file file_name=\"R/x\" modify_time=\"1\" dir_flag=\"no\" file_size=\"3\"/></file_list_rsp>",
       "[CBack::ParseOmGetList]: Fail to get a node FILECHUNKNUM"},
      {"chunk list of another name",
       "<file_list_rsp><file file_name=\"R/x\" modify_time=\"1\" dir_flag=\"no\"><chunks/></file></file_list_rsp>",
       "Fail to get a element CHUNKLIST"},
      {"non-numeric size",
       "<file_list_rsp><file file_name=\"R/x\" modify_time=\"1\" dir_flag=\"no\" file_size=\"12x\"><chunk_list "
       "chunk_num=\"0\"/></file></file_list_rsp>",
       "Invalid number {12x} in attribute file_size"},
      {"non-numeric time", "<file_list_rsp><file file_name=\"R/x\" modify_time=\"soon\" dir_flag=\"yes\"/></file_list_rsp>",
       "Invalid number {soon} in attribute modify_time"},
      {"malformed chunk list",
       "<file_list_rsp><file file_name=\"R/x\" modify_time=\"1\" dir_flag=\"no\" file_size=\"3\"><chunk_list "
       "chunk_num=\"2\">" + kKeyA + "</chunk_list></file></file_list_rsp>",
       "Malformed chunk list {" + std::string(32, 'a') + "} (chunk_num 2) of R/x"},
      {"entry of another name", "<file_list_rsp><folder file_name=\"R/x\"/></file_list_rsp>",
       "[CBack::ParseOmGetList]: Fail to get a node"},
      {"body of another name", "<file_lists_rsp/>", "Mismatched element \"file_lists_rsp\" with \"file_list_rsp\""},
      {"no body", "", "[CBack::ParseOmGetList]: Fail to get a body node"},
  };
  // A fresh map and result for each case, so one failure cannot affect the next case's check.
  for (const Case& c : cases) {
    Reply("file_list", c.body);
    std::string result;
    CBack::FileMap files;
    EXPECT_EQ(back_->GetList("R", result, files), 0) << c.what;
    EXPECT_TRUE(log_.Contains(c.line)) << c.what;
  }
}

// DownloadAll reads file_size and chunk_num as child elements and each chunk as a chunk element
// with MD5, storage_key and chunk_size. The output vector is replaced by the entries read, in
// document order.
TEST_F(BackTest, DownloadAllReadsEntriesInOrderAndFailsOnAShortChunkList) {
  const std::string twoChunks =
      "<file file_name=\"R/a.bin\" modify_time=\"11\" dir=\"no\"><file_size>4194305</file_size><chunk_num>2"
      "</chunk_num><chunk MD5=\"" + kKeyA + "\" storage_key=\"S1\" chunk_size=\"4194304\"/><chunk MD5=\"" + kKeyB +
      "\" storage_key=\"S2\" chunk_size=\"1\"/></file>";
  const std::string folders = "<file file_name=\"R\" modify_time=\"1\" dir=\"yes\"/><file file_name=\"R/T\" "
                              "modify_time=\"2\" dir=\"yes\" shared=\"yes\" folder_id=\"77\" owner_name=\"bob\"/>";
  std::string result;
  // Starts with three default entries. The size of 2 after the second call shows the vector is
  // replaced, not appended to.
  std::vector<CFileInfo> files(3);
  Reply("download_all_file", "<download_all_file_rsp><files>" + folders + twoChunks + "</files></download_all_file_rsp>");
  ASSERT_EQ(back_->DownloadAll(result, files), 1);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].path, "R");
  EXPECT_EQ(files[0].dir, 1);
  EXPECT_EQ(files[1].dir, 77);
  EXPECT_EQ(files[1].owner, "bob");
  // 4194305 is the two chunk sizes added together: 4194304 + 1.
  EXPECT_EQ(files[2].size, 4194305);
  EXPECT_EQ(files[2].mtime, 11);
  // chunkList joins the chunk keys with commas.
  EXPECT_EQ(files[2].chunkList, kKeyA + "," + kKeyB);
  EXPECT_EQ(files[2].chunkCount, 2);
  EXPECT_EQ(files[2].chunks[0].storageId, "S1");
  EXPECT_EQ(files[2].chunks[0].size, 4194304);
  EXPECT_EQ(files[2].chunks[1].size, 1);

  const std::string shortList = "<file file_name=\"R/b\" modify_time=\"1\" dir=\"no\"><file_size>5</file_size>"
                                "<chunk_num>2</chunk_num><chunk MD5=\"" + kKeyC + "\" storage_key=\"S\" "
                                "chunk_size=\"5\"/></file>";
  Reply("download_all_file", "<download_all_file_rsp><files>" + folders + shortList + "</files></download_all_file_rsp>");
  // chunk_num says 2 but only one chunk follows. The call fails, and the vector holds the two
  // folders read before the bad entry.
  EXPECT_EQ(back_->DownloadAll(result, files), 0) << "a listing cut short is no whole account";
  EXPECT_EQ(files.size(), 2u);
  EXPECT_TRUE(log_.Contains("Fail to get a element {chunk} of node NULL"));
  EXPECT_TRUE(log_.Contains("[CBack::ParseOmDownloadAll]: Fail to get a element"));

  Reply("download_all_file", "<download_all_file_rsp><files><file file_name=\"R/c\" modify_time=\"1\" dir=\"no\"/>"
                             "</files></download_all_file_rsp>");
  EXPECT_EQ(back_->DownloadAll(result, files), 0);
  // A file entry without file_size fails, and an answer without a files child fails too.
  EXPECT_TRUE(log_.Contains("[CBack::ParseOmDownloadAll]: Fail to get a node FILESIZE"));
  Reply("download_all_file", "<download_all_file_rsp/>");
  EXPECT_EQ(back_->DownloadAll(result, files), 0);
  EXPECT_TRUE(log_.Contains("[CBack::ParseOmDownloadAll]: Fail to get a node child"));
}

// The answer announces chunk_num 5 but lists one chunk. chunkCount becomes 1, the number of chunk
// elements actually read.
TEST_F(BackTest, DownloadDescribesOneFileWithTheChunksItLists) {
  std::string result;
  CFileInfo file;
  file.dir = 0;
  Reply("download_specific_file",
        "<download_specific_file_rsp file_name=\"R/x.txt\" modify_time=\"99\" file_size=\"12\" chunk_num=\"5\"><chunk "
        "MD5=\"" + kKeyA + "\" storage_key=\"K1\" chunk_size=\"12\"/></download_specific_file_rsp>");
  ASSERT_EQ(back_->Download("R/x.txt", result, file), 1);
  EXPECT_EQ(file.path, "R/x.txt");
  EXPECT_EQ(file.mtime, 99);
  EXPECT_EQ(file.size, 12);
  EXPECT_EQ(file.chunkCount, 1) << "the chunks listed count";
  EXPECT_EQ(file.chunkList, kKeyA);
  EXPECT_EQ(file.chunks[0].storageId, "K1");

  // A body with no chunk elements, only a blob child, fails the download.
  Reply("download_specific_file", "<download_specific_file_rsp file_name=\"R/x.txt\"><blob/></download_specific_file_rsp>");
  CFileInfo other;
  EXPECT_EQ(back_->Download("R/x.txt", result, other), 0);
  EXPECT_TRUE(log_.Contains("[CBack::ParseOmDownload]: Fail to get a element"));
}

// The first character is escaped twice, so after XML parsing it is still a character reference
// that the client must resolve. The second is an ordinary reference. Both must end up as GBK bytes
// in file.path.
TEST_F(BackTest, ReceivedNamesComeBackInTheLocalCodePage) {
  platform::SetLocalCodePage("GBK");
  const std::string gbkName = "R/\xD6\xD0\xCE\xC4.txt";  // R/中文.txt in GBK
  std::string result;
  CFileInfo file;
  // The service may write the characters as references or as UTF-8.
  Reply("download_specific_file", "<download_specific_file_rsp file_name=\"R/&amp;#x4E2D;&#x6587;.txt\"/>");
  ASSERT_EQ(back_->Download(gbkName, result, file), 1);
  EXPECT_EQ(file.path, gbkName);
  // The GBK name given to Download leaves as UTF-8 in the request.
  EXPECT_NE(server_.Requests().back().body.find("file_name=\"R/\xE4\xB8\xAD\xE6\x96\x87.txt\""), std::string::npos)
      << "requests carry UTF-8";
}

// ---------------------------------------------------------------------------
// File changes

TEST_F(BackTest, UploadAnnouncesNewAndChangedFilesWithTheirChunks) {
  // Three uploads. A new empty file and a new folder go without an old file, so new_file_flag is
  // "yes" and there are no children. A changed file lists its old chunks first and then its new
  // chunks, each new one with block_num 0.
  CFileInfo empty("R/new.txt", 0, 0);
  empty.mtime = 1234;
  CFileInfo folder("R/dir", 1, 0);
  CFileInfo changed("R/c.bin", 0, 4194400);
  changed.mtime = 130000000000000000LL;
  changed.AddChunk(kKeyA, 4194304, "", "", 0);
  changed.AddChunk(kKeyB, 96, "", "", 0);
  CFileInfo old("R/c.bin", 0, 5);
  old.chunkList = kKeyA + "," + kKeyB + "," + kKeyC;  // count from the list
  old.chunks = {CChunkInfo{kKeyA, "", 100, 0, "", ""}, CChunkInfo{kKeyB, "", 200, 0, "", ""},
                CChunkInfo{kKeyC, "", 300, 0, "", ""}};
  struct Case {
    const CFileInfo* file;
    const CFileInfo* old;
    AttributeList attributes;
    std::vector<std::string> children;  // "name MD5 chunk_size [block_num]"
  };
  const Case cases[] = {
      {&empty, nullptr,
       {{"file_name", "R/new.txt"}, {"dir_flag", "no"}, {"file_size", "0"}, {"modify_time", "1234"},
        {"new_chunk_num", "0"}, {"new_file_flag", "yes"}, {"old_chunk_num", "0"}},
       {}},
      {&folder, nullptr,
       {{"file_name", "R/dir"}, {"dir_flag", "yes"}, {"file_size", "0"}, {"modify_time", "0"},
        {"new_chunk_num", "0"}, {"new_file_flag", "yes"}, {"old_chunk_num", "0"}},
       {}},
      {&changed, &old,
       {{"file_name", "R/c.bin"}, {"dir_flag", "no"}, {"file_size", "4194400"}, {"modify_time", "130000000000000000"},
        {"new_chunk_num", "2"}, {"new_file_flag", "no"}, {"old_chunk_num", "3"}},
       {"old_chunk " + kKeyA + " 100", "old_chunk " + kKeyB + " 200", "old_chunk " + kKeyC + " 300",
        "new_chunk " + kKeyA + " 4194304 0", "new_chunk " + kKeyB + " 96 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file->path);
    // The answer's file_name must match the uploaded path, or Upload fails. all_chunk_exist leaves
    // the chunk output alone.
    Reply("upload_file", "<upload_file_rsp file_name=\"" + c.file->path + "\"><next_op op=\"all_chunk_exist\"/>"
                         "</upload_file_rsp>");
    std::string nextOp;
    CChunkInfo chunk;
    chunk.key = "untouched";
    EXPECT_EQ(back_->Upload(*c.file, c.old, nextOp, chunk), 1);
    EXPECT_EQ(nextOp, "all_chunk_exist");
    EXPECT_EQ(chunk.key, "untouched");
    const pugi::xml_node body = LastBody();
    EXPECT_STREQ(body.name(), "upload_file");
    EXPECT_EQ(Attributes(body), c.attributes);
    std::vector<std::string> children;
    for (pugi::xml_node child : body.children()) {
      std::string text = std::string(child.name()) + " " + child.attribute("MD5").value() + " " +
                         child.attribute("chunk_size").value();
      if (child.attribute("block_num")) text += std::string(" ") + child.attribute("block_num").value();
      children.push_back(text);
    }
    EXPECT_EQ(children, c.children);
  }
}

// The next_op element decides the step. upload_chunk also fills the chunk's key and storage id.
// move_conflic_file is logged as a warning but succeeds. A file_name that does not match, a
// missing next_op, or an upload_chunk without storage_key all fail.
TEST_F(BackTest, UploadAnswersNameTheNextStep) {
  const CFileInfo file("R/a.txt", 0, 3);
  std::string nextOp;
  CChunkInfo chunk;
  Reply("upload_file", "<upload_file_rsp file_name=\"R/a.txt\"><next_op op=\"upload_chunk\"><MD5>" + kKeyA +
                           "</MD5><storage_key>ST-1</storage_key></next_op></upload_file_rsp>");
  EXPECT_EQ(back_->Upload(file, nullptr, nextOp, chunk), 1);
  EXPECT_EQ(nextOp, "upload_chunk");
  EXPECT_EQ(chunk.key, kKeyA);
  EXPECT_EQ(chunk.storageId, "ST-1");

  Reply("upload_file", "<upload_file_rsp file_name=\"R/a.txt\"><next_op op=\"move_conflic_file\"/></upload_file_rsp>");
  EXPECT_EQ(back_->Upload(file, nullptr, nextOp, chunk), 1);
  EXPECT_EQ(nextOp, "move_conflic_file");
  EXPECT_TRUE(log_.Contains("<warn >[CBack::ParseOmUpload]: !!!Get ack: move_conflic_file"));

  Reply("upload_file", "<upload_file_rsp file_name=\"R/b.txt\"><next_op op=\"all_chunk_exist\"/></upload_file_rsp>");
  EXPECT_EQ(back_->Upload(file, nullptr, nextOp, chunk), 0);
  EXPECT_TRUE(log_.Contains("[CBack::Upload]: mismached upload file {R/a.txt} with {R/b.txt}"));

  // A next step that cannot be read is no success (it would pass for "done").
  Reply("upload_file", "<upload_file_rsp file_name=\"R/a.txt\"/>");
  EXPECT_EQ(back_->Upload(file, nullptr, nextOp, chunk), 0);
  Reply("upload_file", "<upload_file_rsp file_name=\"R/a.txt\"><next_op op=\"upload_chunk\"><MD5>" + kKeyA +
                           "</MD5></next_op></upload_file_rsp>");
  EXPECT_EQ(back_->Upload(file, nullptr, nextOp, chunk), 0);
  EXPECT_TRUE(log_.Contains("[CBack::ParseOmUpload]: Fail to get a body node"));

  // On a failed head the result goes into nextOp, and the call returns 0.
  server_.Push(SoapReply(Answer("upload_file", "", "", "25", "25")));
  EXPECT_EQ(back_->Upload(file, nullptr, nextOp, chunk), 0);
  EXPECT_EQ(nextOp, "25");
  EXPECT_TRUE(log_.Contains("<info >[CBack::Upload]: get a ack (25) with reason (25)"));
}

// The body names the stored chunk with MD5, storage_key and file_name attributes, and carries the
// file's chunkList under a chunk_list child. That child's chunk_num is taken from chunkCount,
// which is set to 2 here.
TEST_F(BackTest, ChunkDoneReportsTheStoredChunkAndReadsTheNextStep) {
  CFileInfo file("R/a.txt", 0, 8);
  file.chunkList = kKeyA + "," + kKeyB;
  file.chunkCount = 2;
  const CChunkInfo stored{kKeyA, "ST-1", 4, 0, "", ""};
  std::string nextOp;
  CChunkInfo next;
  Reply("chunk_uploaded", "<chunk_uploaded_rsp file_name=\"R/a.txt\"><next_op op=\"remove_chunk\"><MD5>" + kKeyC +
                              "</MD5><storage_key>ST-9</storage_key></next_op></chunk_uploaded_rsp>");
  EXPECT_EQ(back_->ChunkDone(file, stored, nextOp, next), 1);
  EXPECT_EQ(nextOp, "remove_chunk");
  EXPECT_EQ(next.key, kKeyC);
  EXPECT_EQ(next.storageId, "ST-9");
  const pugi::xml_node body = LastBody();
  EXPECT_STREQ(body.name(), "chunk_uploaded");
  EXPECT_EQ(Attributes(body), (AttributeList{{"MD5", kKeyA}, {"storage_key", "ST-1"}, {"file_name", "R/a.txt"}}));
  EXPECT_EQ(Attributes(body.child("chunk_list")), (AttributeList{{"chunk_num", "2"}}));
  EXPECT_EQ(std::string(body.child_value("chunk_list")), kKeyA + "," + kKeyB);

  Reply("chunk_uploaded", "<chunk_uploaded_rsp file_name=\"R/a.txt\"><next_op op=\"done\"/></chunk_uploaded_rsp>");
  EXPECT_EQ(back_->ChunkDone(file, stored, nextOp, next), 1);
  EXPECT_EQ(nextOp, "done");

  // An answer for another file is refused, even with a valid next step.
  Reply("chunk_uploaded", "<chunk_uploaded_rsp file_name=\"R/other\"><next_op op=\"done\"/></chunk_uploaded_rsp>");
  EXPECT_EQ(back_->ChunkDone(file, stored, nextOp, next), 0);
  EXPECT_TRUE(log_.Contains("<info >[CBack::ChunkDone]: Mismached upload file {R/other} with {R/a.txt}"));

  // An answer without next_op fails, because ChunkDone has no next step to hand back.
  Reply("chunk_uploaded", "<chunk_uploaded_rsp file_name=\"R/a.txt\"/>");
  EXPECT_EQ(back_->ChunkDone(file, stored, nextOp, next), 0);
  EXPECT_TRUE(log_.Contains("Fail to get a element {next_op} of node NULL"));

  server_.Push(SoapReply(Answer("chunk_uploaded", "", "", "9", "9")));
  EXPECT_EQ(back_->ChunkDone(file, stored, nextOp, next), 0);
  EXPECT_TRUE(log_.Contains("<error>[CBack::ChunkDone]: Get a ack (9) with reason (9)"));
}

// An OK head is enough, even when the body element has another name; remove logs the mismatch but
// still returns 1. A failed head returns 0, puts the result in the output, and stores the reason
// as the last reason.
TEST_F(BackTest, RenameAndRemoveSucceedOnAnOkHead) {
  std::string result;
  Reply("rename", "<rename_rsp/>");
  EXPECT_EQ(back_->Rename("R/a", "R/b", result), 1);
  Reply("remove", "<gone/>");
  EXPECT_EQ(back_->Remove("R/a", result), 1);
  EXPECT_TRUE(log_.Contains("[CBack::ParseOmRemove]: Fail to get a element"));
  server_.Push(SoapReply(Answer("remove", "", "", "7", "7")));
  EXPECT_EQ(back_->Remove("R/a", result), 0);
  EXPECT_EQ(result, "7");
  EXPECT_EQ(back_->GetLastReason(), "7");
}

}  // namespace
