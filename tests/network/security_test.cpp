// SPDX-License-Identifier: MIT
// Who gets in: the bearer token, the token file's mode, the loopback rule, malformed and oversized
// requests, a read-only server, and TLS with a test CA made by the openssl command line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "network_fixture.h"

namespace zumf_test {
namespace {

// Checks what the server accepts and refuses, on a simulated bus that holds one NVRAM device.
// Calls go through the port driver where its error codes and messages matter, and as raw HTTP
// where the request must be one the driver would not send. The start-up test runs the tool to its
// end instead of serving. Several tests take a copy of the device memory before the refused calls
// and compare it afterwards, and some try to take the port locally to see that no session was left
// on it.
const Rom kNvram = MakeRom(0x0C, 0x00A1B2C3);
constexpr char kToken[] = "s3cret-t0ken-for-tests";

class NetworkSecurityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!NetworkAvailable()) GTEST_SKIP() << "built without the network port driver or zumf serve";
        DeviceSpec d;
        d.rom = kNvram;
        // 256 pages of 32 bytes, 8192 in all. The fill differs from the bytes the tests try to
        // write, so a write that got through would show in the memory comparison.
        d.memory.assign(256 * 32, 0x5A);
        served.bus.Add(d).Save();
    }
    std::string TokenFile(const std::string &token, mode_t mode) {
        const std::string path = served.bus.dir() + "/token";
        WriteFile(path, token + "\n");
        // The mode is set after the write so that it doesn't depend on the umask. Every call uses
        // the same path, so a later call also changes the content and mode of the file an earlier
        // call returned.
        chmod(path.c_str(), mode);
        return path;
    }
    std::string LeaseCall(const std::string &lease, const std::string &entry) const {
        return std::string(skeinnet::kPathPrefix) + "/leases/" + lease + "/" + entry;
    }
    ServedBus served;
};

// Tries wrong credentials first, while the port is free, then the right token through the driver,
// and last a client whose token no longer matches.
TEST_F(NetworkSecurityTest, RequestsWithoutTheTokenGet401AndReachNoDevice) {
    const std::string token_file = TokenFile(kToken, 0600);
    // The same file is given twice: to the server as an argument and to the driver as a value of
    // its Network key.
    ASSERT_TRUE(served.Serve({"--token-file", token_file}, "\"TokenFile\"=\"" + token_file + "\"\n"));
    const std::vector<uint8_t> before = served.bus.Memory(kNvram);
    auto raw = served.RawClient();
    int status = 0;
    // No header, a wrong token, the right token under another scheme, and the right token with one
    // character added, which a comparison of only the token's length in characters would let
    // through.
    for (const httplib::Headers &headers :
         {httplib::Headers{}, httplib::Headers{{"Authorization", "Bearer wrong"}},
          httplib::Headers{{"Authorization", std::string("Basic ") + kToken}},
          httplib::Headers{{"Authorization", std::string("Bearer ") + kToken + "x"}}}) {
        EXPECT_EQ(served.RawLease(*raw, &status, headers), "");
        EXPECT_EQ(status, 401);
        EXPECT_TRUE(served.LocalPortFree());  // no session was started for it
    }
    auto ports = raw->Get((std::string(skeinnet::kPathPrefix) + "/ports").c_str());
    ASSERT_TRUE(ports);
    EXPECT_EQ(ports->status, 401);
    // The hello alone is answered without the token, and starts nothing.
    auto hello = raw->Get((std::string(skeinnet::kPathPrefix) + skeinnet::kHelloPath).c_str());
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->status, 200);
    EXPECT_EQ(hello->body, skeinnet::kHelloAnswer);
    EXPECT_TRUE(served.LocalPortFree());
    EXPECT_EQ(served.bus.Memory(kNvram), before);

    // The driver with the token from its TokenFile gets in; the token is never logged.
    const int32_t h = served.StartClient();
    ASSERT_GT(h, 0);
    EXPECT_EQ(QXFirst(h, served.state.data()), 1);
    // The driver's session still holds the port here. Getting 409 instead of 401 shows that the
    // token was accepted and only the lease was refused, so this must come before EndAll.
    EXPECT_EQ(served.RawLease(*raw, &status, {{"Authorization", std::string("Bearer ") + kToken}}), "");
    EXPECT_EQ(status, 409);  // right token, port busy
    served.EndAll();
    EXPECT_EQ(served.server->Log().find(kToken), std::string::npos);

    // A client whose token file names another token is refused with the server's URL named.
    WriteFile(token_file, "another\n");
    testing::internal::CaptureStderr();
    // Both sides name the same file, so this refusal rests on the server keeping the token it read
    // at its start while the driver reads the changed file for its new session.
    EXPECT_EQ(served.StartClient(), -1);
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_NE(told.find(served.url), std::string::npos) << told;
    EXPECT_NE(told.find("401"), std::string::npos) << told;
}

// Each case runs the tool until it exits, and must end with status 2 and the expected words on its
// error output, without having announced that it listens.
TEST_F(NetworkSecurityTest, StartIsRefusedWithTheReason) {
    struct Case {
        std::vector<std::string> args;
        const char *said;
    };
    const std::string open_file = TokenFile(kToken, 0640);
    const std::vector<Case> cases = {
        {{"--token-file", open_file}, "may be read by group or others"},
        {{"--listen", "0.0.0.0:0"}, "beyond loopback the server needs TLS and a token"},
        {{"--listen", "0.0.0.0:0", "--token-file", TokenFile(kToken, 0600)}, "--tls-cert/--tls-key are missing"},
        {{"--tls-cert", "/nonexistent.pem"}, "--tls-cert and --tls-key go together"},
        {{"--lease", "0"}, "--lease"},
    };
    for (const Case &c : cases) {
        // Building the case list called TokenFile again with 0600, which changed the mode of this
        // same file. Without setting 0640 again, the first case would find a file with an
        // acceptable mode.
        chmod(open_file.c_str(), 0640);
        std::vector<std::string> argv = {ZUMF_TOOL_PATH, "serve", "--port", kServedPort};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Cases about the listen address bring their own; the others get loopback with a port
        // chosen by the system, so that the address can't be the reason for the refusal.
        if (c.args[0] != "--listen") argv.insert(argv.end(), {"--listen", "127.0.0.1:0"});
        const ProcessResult r = RunProgram(argv, served.bus.ProgramEnvironment());
        EXPECT_EQ(r.status, 2) << c.said;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("listening"), std::string::npos);
        EXPECT_EQ(r.err.find(kToken), std::string::npos);
    }
}

// Takes a real lease first, so that each bad body is refused for its own fault and not for a
// missing lease.
TEST_F(NetworkSecurityTest, MalformedAndOversizedRequestsReachNoDevice) {
    ASSERT_TRUE(served.Serve());
    auto raw = served.RawClient();
    int status = 0;
    const std::string lease = served.RawLease(*raw, &status);
    ASSERT_EQ(status, 201);
    const skeinnet::RemoteEntry &write = *skeinnet::FindRemoteEntry("WritePacket");
    // The second argument is the data length: 3 goes with three bytes. The cases below each break
    // one property of this body, such as announcing 3 but carrying two bytes.
    const std::string good = RawCallBody(write, {0, 3}, {1, 2, 3});
    const std::vector<uint8_t> before = served.bus.Memory(kNvram);
    struct Case {
        std::string entry, body;
        int status;
    };
    const std::vector<Case> cases = {
        {"WritePacket", good.substr(0, good.size() - 1), 400},                   // data cut short
        {"WritePacket", good + "x", 400},                                         // bytes after the end
        {"WritePacket", RawCallBody(write, {0, 3}, {1, 2}), 400},                 // data size and length differ
        {"WritePacket", RawCallBody(write, {0}, {}), 400},                        // an argument missing
        {"WritePacket", std::string(1, '\x02') + good.substr(1), 400},           // another protocol version
        {"WritePacket", "", 400},
        {"WritePacket", std::string(20000, '\x01'), 413},                         // longer than any call
        {"NoSuchEntry", good, 404},
    };
    for (const Case &c : cases) {
        auto response = raw->Post(LeaseCall(lease, c.entry).c_str(), c.body, "application/octet-stream");
        ASSERT_TRUE(response) << c.entry;
        EXPECT_EQ(response->status, c.status) << c.entry << " " << response->body;
    }
    // A lease that was never handed out, with a well-formed body. The same call with the real
    // lease succeeds below, so the 404 here comes from the lease alone.
    auto unknown = raw->Post(LeaseCall(std::string(32, 'a'), "TouchReset").c_str(), RawCallBody(*skeinnet::FindRemoteEntry("TouchReset"), {}),
                             "application/octet-stream");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
    // Nothing was written, and the server still serves the lease.
    EXPECT_EQ(served.bus.Memory(kNvram), before);
    auto reset = raw->Post(LeaseCall(lease, "TouchReset").c_str(), RawCallBody(*skeinnet::FindRemoteEntry("TouchReset"), {}),
                           "application/octet-stream");
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->status, 200);
}

// Searching, selecting and resetting still work on a read-only server, while calls that could
// change a device return ZUMF_NET_NOT_SUPPORTED.
TEST_F(NetworkSecurityTest, ReadOnlyServerRefusesWritesPulsesAndRawTransfers) {
    ASSERT_TRUE(served.Serve({"--ro"}));
    const int32_t h = served.StartClient();
    ASSERT_GT(h, 0);
    uint8_t *sb = served.state.data();
    ASSERT_EQ(QXFirst(h, sb), 1);
    ASSERT_EQ(served.Select(h, sb, kNvram), 1);
    uint8_t page[32];
    EXPECT_EQ(QXExtendedReadPage(h, sb, 0, page, 0), -9);  // refused by the device type, not the server
    EXPECT_EQ(QXAccess(h, sb), 1);
    const std::vector<uint8_t> before = served.bus.Memory(kNvram);
    uint8_t data[3] = {1, 2, 3};
    uint8_t block[10] = {0x55};
    int16_t bits = 8;
    // One capture spans all six refused calls, so the check below asks for the words in at least
    // one message, not in each.
    testing::internal::CaptureStderr();
    EXPECT_EQ(QXWritePacket(h, sb, 0, data, 3), ZUMF_NET_NOT_SUPPORTED);
    EXPECT_EQ(QXProgramByte(h, sb, 0, 0, 0, &bits, 0), ZUMF_NET_NOT_SUPPORTED);
    EXPECT_EQ(QXProgramPulse(h), ZUMF_NET_NOT_SUPPORTED);
    EXPECT_EQ(QXTouchByte(h, 0x55), ZUMF_NET_NOT_SUPPORTED);
    EXPECT_EQ(QXBlockIO(h, block, 10), ZUMF_NET_NOT_SUPPORTED);
    EXPECT_EQ(QXSkeinLevel(h, 0, 1, 0), ZUMF_NET_NOT_SUPPORTED);
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_NE(told.find("read-only"), std::string::npos) << told;
    EXPECT_EQ(served.bus.Memory(kNvram), before);
    EXPECT_EQ(QXTouchReset(h), 1);  // a reset changes nothing
}

// A CA and a server certificate for 127.0.0.1, and a second CA that signed nothing.
class TestCertificates {
  public:
    // The order matters: the server certificate is signed with the first CA's key and made from
    // the request, so both must exist before the last command. The chain stops at the first
    // command that fails and leaves ok() false.
    explicit TestCertificates(const std::string &dir) : dir_(dir) {
        ok_ = Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=zumf-test-ca -keyout " + dir + "/ca.key -out " +
                  dir + "/ca.pem") &&
              Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other-ca -keyout " + dir + "/other.key -out " +
                  dir + "/other.pem") &&
              Run("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + dir + "/server.key -out " + dir +
                  "/server.csr") &&
              Run("printf 'subjectAltName=IP:127.0.0.1\\n' > " + dir + "/san.ext") &&
              Run("openssl x509 -req -in " + dir + "/server.csr -CA " + dir + "/ca.pem -CAkey " + dir +
                  "/ca.key -CAcreateserial -days 2 -extfile " + dir + "/san.ext -out " + dir + "/server.pem");
    }
    bool ok() const { return ok_; }
    std::string Path(const std::string &name) const { return dir_ + "/" + name; }

  private:
    static bool Run(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
    std::string dir_;
    bool ok_ = false;
};

// Connects with the right CA, then with the right pin as well, and then changes one thing at a
// time to see the connection refused.
TEST_F(NetworkSecurityTest, TlsWithTheRightCaAndPinOnlyAndNoPlainHttp) {
    TestCertificates certs(served.bus.dir());
    ASSERT_TRUE(certs.ok()) << "openssl could not make the test certificates";
    const std::string token_file = TokenFile(kToken, 0600);
    // Beyond loopback with TLS and a token; the client reaches it on 127.0.0.1.
    ASSERT_TRUE(served.Serve({"--tls-cert", certs.Path("server.pem"), "--tls-key", certs.Path("server.key"), "--token-file",
                              token_file},
                             "", "", "0.0.0.0:0"));
    const std::string port = served.server->url().substr(served.server->url().rfind(':') + 1);
    EXPECT_EQ(served.server->url(), "https://0.0.0.0:" + port);
    const std::string https = "https://127.0.0.1:" + port;
    // Ends inside the open quote of CAFile on purpose; each use appends a path, the closing quote
    // and a newline.
    const std::string values = "\"TokenFile\"=\"" + token_file + "\"\n\"CAFile\"=\"";

    // Replaces the registry that Serve wrote, which names the wildcard address, while the same
    // server keeps running.
    served.PointClientAt(https, values + certs.Path("ca.pem") + "\"\n");
    const int32_t h = served.StartClient();
    ASSERT_GT(h, 0);
    EXPECT_EQ(QXFirst(h, served.state.data()), 1);
    served.EndAll();

    // The server key's pin, and one of another key.
    const std::string pin_of = " -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64";
    const ProcessResult right = RunProgram({"/bin/sh", "-c", "openssl x509 -in " + certs.Path("server.pem") + pin_of});
    const ProcessResult wrong = RunProgram({"/bin/sh", "-c", "openssl x509 -in " + certs.Path("other.pem") + pin_of});
    ASSERT_EQ(right.status, 0);
    // Keeps the text before the newline that base64 prints, since the pin goes into a quoted
    // registry value.
    const std::string right_pin = "sha256//" + right.out.substr(0, right.out.find('\n'));
    const std::string wrong_pin = "sha256//" + wrong.out.substr(0, wrong.out.find('\n'));
    served.PointClientAt(https, values + certs.Path("ca.pem") + "\"\n\"PinnedKey\"=\"" + right_pin + "\"\n");
    ASSERT_GT(served.StartClient(), 0);
    served.EndAll();

    struct Case {
        std::string url, ca, pin;
    };
    // The wrong CA without a pin, the right CA with another key's pin, and plain HTTP to the TLS
    // port. The second shows that a trusted certificate isn't enough once a pin is set.
    for (const Case &c : {Case{https, certs.Path("other.pem"), ""}, Case{https, certs.Path("ca.pem"), wrong_pin},
                          Case{"http://127.0.0.1:" + port, certs.Path("ca.pem"), ""}}) {
        // An empty pin leaves the PinnedKey value out altogether, so the other two cases don't
        // depend on pinning.
        served.PointClientAt(c.url, values + c.ca + "\"\n" + (c.pin.empty() ? "" : "\"PinnedKey\"=\"" + c.pin + "\"\n"));
        testing::internal::CaptureStderr();
        const auto start = Clock::now();
        EXPECT_EQ(served.StartClient(), -1) << c.url << " " << c.ca << " " << c.pin;
        // A refusal must come promptly, so a client that hangs on the handshake fails here too.
        EXPECT_LT(SecondsSince(start), 2.5);
        const std::string told = testing::internal::GetCapturedStderr();
        EXPECT_NE(told.find(c.url), std::string::npos) << told;
    }
    // None of the refused clients may have left a session on the served port.
    EXPECT_TRUE(served.LocalPortFree());
}

}  // namespace
}  // namespace zumf_test
