// Answering 401 and 407 challenges against real peers (nginx auth_basic, the
// NTLM-checking origin, squid with Basic and with NTLM proxy authentication) and
// scripted ones for the exact bytes of the repeated requests.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "http/MimeUtils.h"
#include "http/NtlmMsgs.h"
#include "http/tests/HttpTestSupport.h"
#include "testsupport/NtlmServer.h"
#include "testsupport/ScriptedPeer.h"

namespace http::testing {
namespace {

using testsupport::HttpResponse;
using testsupport::HttpScript;
using testsupport::NginxServer;
using testsupport::NtlmServer;
using testsupport::NtlmServerOptions;
using testsupport::ScriptedPeer;
using testsupport::SquidAuth;
using testsupport::SquidServer;

const char* const kMessage1 = "TlRMTVNTUAABAAAAB4IAAAAAAAAAAAAAAAAAAAAAAAA=";
// A challenge message with the challenge 0123456789abcdef and the target TESTDOM.
const char* const kMessage2 =
    "TlRMTVNTUAACAAAADgAOADAAAAAFggEAASNFZ4mrze8AAAAAAAAAAAAAAAA+AAAAVABFAFMAVABEAE8ATQA=";

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

struct AuthClient {
  core::ComponentPtr<THttpCli> cli = core::MakeComponent<THttpCli>(nullptr);
  HttpEvents ev;
  core::TMemoryStream body;

  AuthClient(const std::string& version, const std::string& user, const std::string& password) {
    WindowSettings(*cli);
    cli->SetRequestVer(version);
    cli->SetUsername(user);
    cli->SetPassword(password);
    ev.Attach(*cli);
    cli->SetRcvdStream(&body);
  }
  // The synchronous Get the window uses: it must wait through the whole handshake
  // and raise nothing for a final 401 or 407.
  void Get(const std::string& url) {
    cli->SetURL(url);
    EXPECT_NO_THROW(cli->Get());
    EXPECT_EQ(ev.requestDone, 1) << ev.Text();
  }
  int Connections() const { return static_cast<int>(ev.StateCount("httpDnsLookup")); }
};

// --- Basic at the origin (nginx) ---

class AuthNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    TL_SKIP_UNLESS_INSTALLED(NginxServer::kBinary);
    nginx.AddServerConfig(
        "location = /tosecret { return 302 /secret/; }\n"
        "location = /to-other { return 302 http://127.0.0.2:$server_port/secret/; }\n"
        "location = /to-other-named { return 302 http://user:secret@127.0.0.2:$server_port/secret/; }\n");
    ASSERT_TRUE(nginx.Start());
  }
  // The statuses nginx answered since the first `from` requests.
  std::vector<int> ServedSince(size_t from, size_t count) {
    EXPECT_TRUE(nginx.WaitForAccessLines(from + count));
    std::vector<int> s;
    const auto log = nginx.AccessLog();
    for (size_t i = from; i < log.size(); ++i) s.push_back(log[i].status);
    return s;
  }
  std::string Url(const std::string& path, const std::string& userinfo = "") {
    return "http://" + userinfo + "127.0.0.1:" + std::to_string(nginx.Port()) + path;
  }
  NginxServer nginx;
};

// One repetition with the credentials; none without a password.
TEST_F(AuthNginx, BasicAcceptedRefusedOrNotTriedInBothVersions) {
  struct Case {
    const char* password;
    int status;
    std::vector<int> served;
  } cases[] = {{"secret", 200, {401, 200}}, {"wrong", 401, {401, 401}}, {"", 401, {401}}};
  for (const char* version : {"1.0", "1.1"}) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(version) + " " + k.password);
      const size_t before = nginx.AccessLog().size();
      AuthClient c(version, NginxServer::kUser, k.password);
      c.Get(Url("/secret/"));
      EXPECT_EQ(c.cli->StatusCode(), k.status);
      if (k.status == 200) {
        EXPECT_EQ(c.body.DataString(), "secret page\n");  // the 401 page is dropped
      }
      EXPECT_EQ(ServedSince(before, k.served.size()), k.served);
    }
  }
}

// Credentials in the URL; after a relocation on the same origin, not after one to
// another host, unless the new location names its own.
TEST_F(AuthNginx, CredentialsInTheUrlAndAfterRelocations) {
  struct Case {
    std::string user, url;
    int status;
  } cases[] = {{"", Url("/secret/", "user:secret@"), 200},
               {NginxServer::kUser, Url("/tosecret"), 200},
               {NginxServer::kUser, Url("/to-other"), 401},
               {"", Url("/to-other-named"), 200}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.url);
    AuthClient c("1.1", k.user, k.user.empty() ? "" : NginxServer::kPassword);
    c.Get(k.url);
    EXPECT_EQ(c.cli->StatusCode(), k.status);
    if (k.status == 200) {
      EXPECT_EQ(c.body.DataString(), "secret page\n");
    }
  }
}

// --- NTLM at the origin ---

TEST(AuthNtlmOrigin, RightPasswordAcceptedOnOneConnectionInBothVersionsAndBothResponses) {
  TL_SKIP_UNLESS(NtlmServer::Available(), "python3 with ntlm_auth");
  NtlmServerOptions options;
  options.targetInfo = true;  // what NTLMv2 signs
  NtlmServer server(options);
  ASSERT_TRUE(server.Start());
  for (const char* version : {"1.0", "1.1"}) {
    for (const int ntlm : {1, 2}) {
      SCOPED_TRACE(std::string(version) + " NTLMv" + std::to_string(ntlm));
      AuthClient c(version, "user", "pass");
      c.cli->SetNtlmVersion(ntlm);
      c.Get(server.Url("/page"));
      EXPECT_EQ(c.cli->StatusCode(), 200);
      const char* expected =
          ntlm == 1 ? "NTLM OK mode=v1 nt_ok=True lm_ok=True user=user" : "NTLM OK mode=v2 ok=True";
      EXPECT_EQ(c.body.DataString().rfind(expected, 0), 0u) << c.body.DataString();
      // With 1.0 the first 401 closes its connection; messages 1 and 3 share the
      // next one, for which "Keep-alive" was asked.
      EXPECT_EQ(c.Connections(), version == std::string("1.0") ? 2 : 1);
    }
  }
}

// The server ties the handshake to its connection. A relocation answering message
// 3 leaves a kept connection authenticated (nothing more is sent), and on a new
// connection the handshake starts again from message 1 when challenged; message 3
// never goes where its challenge did not come.
TEST(AuthNtlmOrigin, BoundToItsConnectionAcrossRelocations) {
  TL_SKIP_UNLESS(NtlmServer::Available(), "python3 with ntlm_auth");
  NtlmServerOptions options;
  options.bind = true;
  NtlmServer server(options);
  ASSERT_TRUE(server.Start());
  const std::string absolute = server.Url("/next");
  struct Case {
    std::string path, body;
    int connections;
    size_t negotiations;
  } cases[] = {{"/r?to=/next", "(connection authenticated)", 1, 1},
               {"/r?to=" + absolute, "(connection authenticated)", 1, 1},
               {"/r?to=/next&close=1", "NTLM OK mode=v1", 2, 2}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    const size_t before = Occurrences(server.Log(), "type1");
    AuthClient c("1.1", "user", "pass");
    c.Get(server.Url(k.path));
    EXPECT_EQ(c.cli->StatusCode(), 200);
    EXPECT_NE(c.body.DataString().find(k.body), std::string::npos) << c.body.DataString();
    EXPECT_EQ(c.Connections(), k.connections);
    EXPECT_EQ(Occurrences(server.Log(), "type1") - before, k.negotiations);
    EXPECT_EQ(Occurrences(server.Log(), "REFUSED"), 0u) << server.Log();
  }
}

TEST(AuthNtlmOrigin, WrongPasswordRefusedAfterTwoRepetitions) {
  TL_SKIP_UNLESS(NtlmServer::Available(), "python3 with ntlm_auth");
  NtlmServer server;
  ASSERT_TRUE(server.Start());
  AuthClient c("1.1", "user", "wrong");
  c.Get(server.Url("/page"));
  EXPECT_EQ(c.cli->StatusCode(), 401);
  EXPECT_EQ(c.body.DataString().rfind("NTLM refused", 0), 0u) << c.body.DataString();
  EXPECT_EQ(Occurrences(server.Log(), "\"GET /page"), 3u) << server.Log();
  EXPECT_EQ(Occurrences(server.Log(), "type3 REFUSED"), 1u);
}

// A server that closes every connection cannot complete NTLM: message 3 would go
// out on a connection that never saw its challenge. The load ends with the
// challenge's 401 instead of trying a handshake the server cannot check.
TEST(AuthNtlmOrigin, PreferredToBasicAndGivenUpWhenTheServerClosesAfterItsChallenge) {
  TL_SKIP_UNLESS(NtlmServer::Available(), "python3 with ntlm_auth");
  NtlmServerOptions options;
  options.basic = true;
  options.http10 = true;
  NtlmServer server(options);
  ASSERT_TRUE(server.Start());
  for (const char* version : {"1.0", "1.1"}) {
    SCOPED_TRACE(version);
    AuthClient c(version, "user", "pass");
    c.Get(server.Url("/"));
    EXPECT_EQ(c.cli->StatusCode(), 401);
    EXPECT_EQ(c.body.DataString(), "challenge\n");
    EXPECT_EQ(c.Connections(), 2);
    EXPECT_EQ(Occurrences(server.Log(), "type3"), 0u) << server.Log();
  }
}

// --- exact bytes from a scripted server ---

std::string PeerUrl(const ScriptedPeer& peer) {
  return "http://127.0.0.1:" + std::to_string(peer.Port()) + "/form";
}

// The body of a POST waits for message 3, for a server's 401 and for a proxy's 407
// alike: an announced "Content-Length: 0" followed by the body would become the
// start of the next request.
TEST(AuthScripted, PostBodyWaitsForMessage3AndAuthorizationGoesBeforeCookie) {
  struct Case {
    int status;
    std::string challengeField, authField;
    bool proxy;
  } cases[] = {{401, "WWW-Authenticate: NTLM", "Authorization: NTLM ", false},
               {407, "Proxy-Authenticate: NTLM", "Proxy-Authorization: NTLM ", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.authField);
    ScriptedPeer peer({HttpScript({HttpResponse(k.status, "no", {k.challengeField}),
                                   HttpResponse(k.status, "ch", {k.challengeField + " " + kMessage2}),
                                   HttpResponse(200, "done")})});
    AuthClient c("1.1", k.proxy ? "" : "user", k.proxy ? "" : "pass");
    if (k.proxy) {
      c.cli->SetProxy("127.0.0.1");
      c.cli->SetProxyPort(std::to_string(peer.Port()));
      c.cli->SetProxyUsername("user");
      c.cli->SetProxyPassword("pass");
    }
    core::TMemoryStream upload;
    upload.WriteBuffer("payload", 7);
    upload.SetPosition(0);
    c.cli->SetSendStream(&upload);
    c.cli->SetCookie("k=v");
    c.cli->SetURL(PeerUrl(peer));
    EXPECT_NO_THROW(c.cli->Post());
    EXPECT_EQ(c.cli->StatusCode(), 200);
    EXPECT_EQ(c.body.DataString(), "done");
    const std::string sent = peer.Received(0);
    const std::string target = k.proxy ? PeerUrl(peer) : std::string("/form");
    EXPECT_EQ(Occurrences(sent, "POST " + target + " HTTP/1.1\r\n"), 3u) << sent;
    EXPECT_EQ(Occurrences(sent, "payload"), 2u) << sent;
    EXPECT_NE(sent.find("Content-Length: 0\r\n" + k.authField + kMessage1 + "\r\nCookie: k=v\r\n\r\nPOST "),
              std::string::npos)
        << sent;
    const size_t m3 = sent.find(k.authField + "TlRMTVNTUAADAAAA");
    ASSERT_NE(m3, std::string::npos);
    EXPECT_EQ(sent.substr(sent.size() - 7), "payload");
    EXPECT_LT(sent.find("Content-Length: 7", sent.rfind("POST ")), m3);
  }
}

// Several challenges in one field count as fields of their own (RFC 9110
// section 11.6.1): Basic and NTLM are found whatever their position.
TEST(AuthScripted, SeveralChallengesInOneField) {
  const std::string basic = "Authorization: Basic " + EncodeBase64("user:pass") + "\r\n";
  const std::string ntlm = std::string("Authorization: NTLM ") + kMessage1 + "\r\n";
  struct Case {
    std::vector<std::string> fields;
    std::string answer;
  } cases[] = {
      {{"WWW-Authenticate: X-Token realm=\"a\", Basic realm=\"b\""}, basic},
      {{"WWW-Authenticate: Basic realm=\"a, NTLM\", charset=\"UTF-8\""}, basic},
      {{"WWW-Authenticate: Negotiate, Basic realm=\"x\", NTLM"}, ntlm},
      {{"WWW-Authenticate: Digest realm=\"x\", nonce=\"n\"", "WWW-Authenticate: Newauth, Basic realm=\"y\""},
       basic},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.fields[0]);
    ScriptedPeer peer({HttpScript({HttpResponse(401, "", k.fields), HttpResponse(200, "in")})});
    AuthClient c("1.1", "user", "pass");
    c.Get(PeerUrl(peer));
    EXPECT_EQ(c.cli->StatusCode(), 200);
    EXPECT_NE(peer.Received(0).find(k.answer), std::string::npos) << peer.Received(0);
  }
}

// A second challenge without data still gets message 3 (for an all-zero
// challenge); a refused message 3 ends the request with its 401.
TEST(AuthScripted, EmptyChallengeStillAnswered) {
  ScriptedPeer peer({HttpScript({HttpResponse(401, "", {"WWW-Authenticate: NTLM"}),
                                 HttpResponse(401, "", {"WWW-Authenticate: NTLM"}),
                                 HttpResponse(401, "refused", {"WWW-Authenticate: NTLM"})})});
  AuthClient c("1.1", "user", "pass");
  c.Get(PeerUrl(peer));
  EXPECT_EQ(c.cli->StatusCode(), 401);
  EXPECT_EQ(c.body.DataString(), "refused");
  const std::string sent = peer.Received(0);
  const TNtlmChallenge zero{};
  const std::string expected = BuildNtlmMessage3("", "", "user", "pass", zero);
  const size_t m3 = sent.find("Authorization: NTLM TlRMTVNTUAADAAAA");
  ASSERT_NE(m3, std::string::npos) << sent;
  // The responses sit at the end of message 3, whatever the workstation name.
  const std::string line = sent.substr(m3, sent.find("\r\n", m3) - m3);
  const std::string message = DecodeBase64(line.substr(strlen("Authorization: NTLM ")));
  EXPECT_EQ(message.substr(message.size() - 48), DecodeBase64(expected).substr(64 + 8));
}

TEST(AuthScripted, ChallengesThatAreNotAnswered) {
  struct Case {
    const char* what;
    std::string response;
    std::string user, password;
  } cases[] = {
      {"no recognised scheme", HttpResponse(401, "", {"WWW-Authenticate: Digest realm=\"x\""}), "u", "p"},
      {"missing password", HttpResponse(401, "", {"WWW-Authenticate: Basic realm=\"x\""}), "u", ""},
      {"missing user", HttpResponse(401, "", {"WWW-Authenticate: NTLM"}), "", "p"},
      {"a 407 without a proxy", HttpResponse(407, "", {"Proxy-Authenticate: Basic realm=\"x\""}), "u", "p"},
      {"a user name too long for message 3", HttpResponse(401, "", {"WWW-Authenticate: NTLM"}),
       std::string(40000, 'u'), "p"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ScriptedPeer peer({HttpScript({k.response, HttpResponse(200, "not expected")})});
    AuthClient c("1.1", k.user, k.password);
    c.cli->SetProxyUsername("u");
    c.cli->SetProxyPassword("p");
    c.Get(PeerUrl(peer));
    EXPECT_EQ(c.cli->StatusCode() / 100, 4);
    EXPECT_EQ(Occurrences(peer.Received(0), "GET /form"), 1u);
  }
}

// A state byte that no step leaves behind is a broken invariant, reported with
// code 6 and the machine's name.
TEST(AuthSteps, UnexpectedStateRaises) {
  struct TStepCli : THttpCli {
    using THttpCli::THttpCli;
    void SetStates(int v) {
      FAuthNTLMState = FProxyAuthNTLMState = FAuthBasicState = FProxyAuthBasicState = v;
    }
  };
  auto cli = core::MakeComponent<TStepCli>(nullptr);
  cli->SetStates(2);
  const std::pair<void (THttpCli::*)(), const char*> steps[] = {
      {&THttpCli::StartAuthNTLM, "Unexpected AuthNTLMState"},
      {&THttpCli::StartProxyAuthNTLM, "Unexpected ProxyAuthNTLMState"},
      {&THttpCli::StartAuthBasic, "Unexpected AuthBasicState"},
      {&THttpCli::StartProxyAuthBasic, "Unexpected ProxyAuthBasicState"}};
  for (const auto& [step, message] : steps) {
    try {
      ((*cli).*step)();
      ADD_FAILURE() << message << " not raised";
    } catch (const EHttpException& e) {
      EXPECT_EQ(e.Message(), message);
      EXPECT_EQ(e.ErrorNumber(), 6);
    }
  }
}

// --- proxy authentication (squid) ---

struct ProxiedClient : AuthClient {
  ProxiedClient(const std::string& version, const SquidServer& squid, const std::string& puser,
                const std::string& ppass, const std::string& user = "", const std::string& password = "")
      : AuthClient(version, user, password) {
    cli->SetProxy("127.0.0.1");
    cli->SetProxyPort(std::to_string(squid.Port()));
    cli->SetProxyUsername(puser);
    cli->SetProxyPassword(ppass);
  }
};

class AuthSquid : public ::testing::Test {
 protected:
  void SetUp() override {
    TL_SKIP_UNLESS_INSTALLED(NginxServer::kBinary);
    TL_SKIP_UNLESS_INSTALLED(SquidServer::kBinary);
    ASSERT_TRUE(nginx.Start());
  }
  NginxServer nginx;
};

TEST_F(AuthSquid, BasicProxyAuthenticationInBothVersions) {
  SquidServer squid(SquidAuth::kBasic);
  ASSERT_TRUE(squid.Start());
  for (const char* version : {"1.0", "1.1"}) {
    SCOPED_TRACE(version);
    ProxiedClient ok(version, squid, SquidServer::kUser, SquidServer::kPassword);
    ok.Get(nginx.Url("/index.html"));
    EXPECT_EQ(ok.cli->StatusCode(), 200);
    EXPECT_EQ(ok.body.DataString(), "hello world\n");
    ProxiedClient wrong(version, squid, SquidServer::kUser, "wrong");
    wrong.Get(nginx.Url("/index.html"));
    EXPECT_EQ(wrong.cli->StatusCode(), 407);
  }
}

// A 401 from the origin comes back on a connection the proxy closes (HTTP/1.0
// without keep-alive): the next connection authenticates to the proxy again at
// once, so the page takes three requests and not four.
TEST_F(AuthSquid, ProxyAndOriginBasicOnClosingConnections) {
  SquidServer squid(SquidAuth::kBasic);
  ASSERT_TRUE(squid.Start());
  ProxiedClient c("1.0", squid, SquidServer::kUser, SquidServer::kPassword, NginxServer::kUser,
                  NginxServer::kPassword);
  c.Get(nginx.Url("/secret/"));
  EXPECT_EQ(c.cli->StatusCode(), 200);
  EXPECT_EQ(c.body.DataString(), "secret page\n");
  EXPECT_EQ(c.Connections(), 3);
  ProxiedClient kept("1.1", squid, SquidServer::kUser, SquidServer::kPassword, NginxServer::kUser,
                     NginxServer::kPassword);
  kept.Get(nginx.Url("/secret/"));
  EXPECT_EQ(kept.cli->StatusCode(), 200);
}

TEST_F(AuthSquid, NtlmProxyAuthenticationInBothVersions) {
  SquidServer squid(SquidAuth::kNtlm);
  ASSERT_TRUE(squid.Start());
  for (const char* version : {"1.0", "1.1"}) {
    SCOPED_TRACE(version);
    ProxiedClient c(version, squid, "puser", "ppass");
    c.Get(nginx.Url("/index.html"));
    EXPECT_EQ(c.cli->StatusCode(), 200);
    EXPECT_EQ(c.body.DataString(), "hello world\n");
    EXPECT_EQ(c.Connections(), version == std::string("1.0") ? 2 : 1);
    ProxiedClient none(version, squid, "", "");
    none.Get(nginx.Url("/index.html"));
    EXPECT_EQ(none.cli->StatusCode(), 407);
  }
}

// squid authenticates the connection, with a challenge good for one answer: a
// relocation through it, absolute or not, goes on the kept proxy connection (to
// the proxy's port, not the target's) and needs no more credentials there.
TEST_F(AuthSquid, NtlmProxyConnectionKeptAcrossRelocations) {
  TL_SKIP_UNLESS(NtlmServer::Available(), "python3 with ntlm_auth");
  SquidServer squid(SquidAuth::kNtlmChecked);
  ASSERT_TRUE(squid.Start());
  struct Case {
    const char* path;
    const char* body;
  } cases[] = {{"/r301", "hello world\n"}, {"/r302rel", "page in dir\n"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    ProxiedClient c("1.1", squid, SquidServer::kUser, SquidServer::kPassword);
    c.Get(nginx.Url(k.path));
    EXPECT_EQ(c.cli->StatusCode(), 200);
    EXPECT_EQ(c.body.DataString(), k.body);
    EXPECT_EQ(c.Connections(), 1);
  }
}

}  // namespace
}  // namespace http::testing
