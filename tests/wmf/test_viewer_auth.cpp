// The viewers' password check: Digest and Basic against published vectors,
// the Authorization parser, nonces, and the gate's decisions (401, 429,
// the private link) on requests without a socket.

#include "platform/wmf/ViewerAuth.h"
#include "platform/wmf/PeerAddress.h"
#include "platform/wmf/ViewerGate.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace viewerauth;

TEST(ViewerAuth, DigestResponsesMatchPublishedVectors)
{
    struct Case {
        DigestAlgorithm algorithm;
        const char *user, *realm, *password, *nonce, *cnonce, *uri, *expected;
    };
    // RFC 7616 section 3.9.1 (both algorithms) and RFC 2617 section 3.5.
    const Case cases[] = {
        {DigestAlgorithm::MD5, "Mufasa", "http-auth@example.org", "Circle of Life",
            "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", "/dir/index.html",
            "8ca523f5e9506fed4657c9700eebdbec"},
        {DigestAlgorithm::SHA256, "Mufasa", "http-auth@example.org", "Circle of Life",
            "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", "/dir/index.html",
            "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
        {DigestAlgorithm::MD5, "Mufasa", "testrealm@host.com", "Circle Of Life", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
            "0a4f113b", "/dir/index.html", "6629fae49393a05397450978507c4ef1"},
    };
    for (const Case& c : cases) {
        const std::string key = DigestKey(c.algorithm, c.user, c.realm, c.password);
        EXPECT_EQ(DigestResponse(c.algorithm, key, c.nonce, "00000001", c.cnonce, "auth", "GET", c.uri), c.expected)
            << AlgorithmName(c.algorithm) << " " << c.realm;
    }
}

TEST(ViewerAuth, BasicKeysArePbkdf2Sha256)
{
    // PBKDF2-HMAC-SHA256 vectors for P = "password", S = "salt" (hex 73616c74), 32 bytes.
    const std::pair<int, const char*> cases[] = {
        {1, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
        {2, "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
        {4096, "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
    };
    for (const auto& [rounds, expected] : cases)
        EXPECT_EQ(BasicKey("password", "73616c74", rounds), expected) << rounds;
    EXPECT_EQ(BasicKey("password", "73616c7", 1), "") << "odd hex salt";
    EXPECT_EQ(BasicKey("password", "zz", 1), "") << "not hex";
}

TEST(ViewerAuth, Base64DecodesOnlyWellFormedText)
{
    const std::pair<const char*, const char*> good[] = {
        {"QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "Aladdin:open sesame"}, // RFC 7617
        {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"+/+/", "\xfb\xff\xbf"},
    };
    for (const auto& [text, expected] : good) {
        std::string out;
        EXPECT_TRUE(DecodeBase64(text, &out)) << text;
        EXPECT_EQ(out, expected) << text;
    }
    for (const char* bad : {"Zg=", "Zg", "Z===", "====", "Zg==Zm9v", "Zm9v!A==", "Zm 9v", "Zm=v", "Zm9v\n"}) {
        std::string out;
        EXPECT_FALSE(DecodeBase64(bad, &out)) << bad;
    }
}

TEST(ViewerAuth, AuthorizationHeadersParseOrAreRefused)
{
    Authorization a;
    ASSERT_TRUE(ParseAuthorization("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", &a));
    EXPECT_EQ(a.scheme, Authorization::Scheme::Basic);
    EXPECT_EQ(a.user, "Aladdin");
    EXPECT_EQ(a.password, "open sesame");
    ASSERT_TRUE(ParseAuthorization("bAsIc dTo6cA==", &a)) << "scheme without regard to case, colon in the password";
    EXPECT_EQ(a.user, "u");
    EXPECT_EQ(a.password, ":p");

    ASSERT_TRUE(ParseAuthorization(
        "Digest username=\"Mu\\\"fasa\", Realm=\"a, b\",nonce=abc ,  uri=\"/x?k=1\", qop=auth, nc=00000001", &a));
    EXPECT_EQ(a.scheme, Authorization::Scheme::Digest);
    ASSERT_NE(a.Param("username"), nullptr);
    EXPECT_EQ(*a.Param("username"), "Mu\"fasa") << "escapes inside quotes";
    EXPECT_EQ(*a.Param("realm"), "a, b") << "names in lower case, commas inside quotes";
    EXPECT_EQ(*a.Param("nonce"), "abc");
    EXPECT_EQ(*a.Param("uri"), "/x?k=1");
    EXPECT_EQ(*a.Param("qop"), "auth");
    EXPECT_EQ(a.Param("response"), nullptr);

    for (const char* other : {"Bearer abc.def", "BasicQWxh"}) {
        ASSERT_TRUE(ParseAuthorization(other, &a)) << other;
        EXPECT_EQ(a.scheme, Authorization::Scheme::Other) << other;
    }

    for (const char* bad : {"", "Basic", "Basic QWxhZGRpbg==", "Basic !!!!", "Digest",
             "Digest username=\"unterminated", "Digest a=1, a=2", "Digest a", "Digest a=1,", "Digest a=1 b=2",
             "Digest a=\"x\\", "Digest =1", "Digest a=,b=1"})
        EXPECT_FALSE(ParseAuthorization(bad, &a)) << "[" << bad << "]";
}

TEST(ViewerAuth, SecretsCompareByEveryByte)
{
    EXPECT_TRUE(SameSecret("abc", "abc"));
    EXPECT_TRUE(SameSecret("", ""));
    EXPECT_FALSE(SameSecret("abc", "abd"));
    EXPECT_FALSE(SameSecret("abc", "ab"));
    EXPECT_FALSE(SameSecret(std::string_view("a\0c", 3), std::string_view("a\0d", 3)));
}

TEST(ViewerAuth, StoredFormHoldsNoPasswordAndTokensAreRandom)
{
    const StoredCredentials s = StoreCredentials("viewer", "correct horse", 100);
    for (const std::string* field : {&s.basic, &s.digestSha256, &s.digestMd5})
        EXPECT_EQ(field->find("correct horse"), std::string::npos) << *field;
    EXPECT_EQ(s.digestMd5, DigestKey(DigestAlgorithm::MD5, "viewer", kRealm, "correct horse"));
    EXPECT_EQ(s.basic.rfind("pbkdf2-sha256$100$", 0), 0u) << s.basic;
    // The same password twice: two salts.
    EXPECT_NE(StoreCredentials("viewer", "correct horse", 100).basic, s.basic);
    const std::string t1 = RandomToken(16), t2 = RandomToken(16);
    EXPECT_EQ(t1.size(), 22u) << "128 bits in base64url";
    EXPECT_NE(t1, t2);
    EXPECT_EQ(t1.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
}

// A client's Digest answer to one of our nonces, with fields to spoil.
struct DigestAnswer {
    std::string user = "viewer", password = "pw", realm = std::string(kRealm), uri = "/watch", qop = "auth",
                algorithm = "SHA-256", nc = "00000001", cnonce = "0a4f113b", nonce;
    DigestAlgorithm hash = DigestAlgorithm::SHA256;
    bool upperCase = false;

    std::string Header(const std::string& method = "GET") const
    {
        std::string response = DigestResponse(hash, DigestKey(hash, user, realm, password), nonce, nc, cnonce, qop, method, uri);
        if (upperCase)
            for (char& c : response)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" + uri
            + "\", algorithm=" + algorithm + ", response=\"" + response + "\", qop=" + qop + ", nc=" + nc
            + ", cnonce=\"" + cnonce + "\"";
    }
};

TEST(ViewerAuth, DigestAdmitsOnlyTheRightAnswerToAFreshNonce)
{
    const StoredCredentials stored = StoreCredentials("viewer", "pw", 10);
    const NonceKeeper nonces, otherStart;
    const auto now = Clock::now();
    const std::string fresh = nonces.Make(now);
    struct Case {
        const char* name;
        void (*spoil)(DigestAnswer&);
        Verdict expected;
    };
    const Case cases[] = {
        {"right answer", [](DigestAnswer&) {}, Verdict::Admitted},
        {"MD5", [](DigestAnswer& d) { d.algorithm = "MD5", d.hash = DigestAlgorithm::MD5; }, Verdict::Admitted},
        {"upper-case response", [](DigestAnswer& d) { d.upperCase = true; }, Verdict::Admitted},
        {"wrong password", [](DigestAnswer& d) { d.password = "pW"; }, Verdict::Rejected},
        {"wrong user", [](DigestAnswer& d) { d.user = "viewer2"; }, Verdict::Rejected},
        {"other realm", [](DigestAnswer& d) { d.realm = "elsewhere"; }, Verdict::Rejected},
        {"answer for another path", [](DigestAnswer& d) { d.uri = "/status.json"; }, Verdict::Rejected},
        {"qop other than auth", [](DigestAnswer& d) { d.qop = "auth-int"; }, Verdict::Rejected},
        {"session algorithm", [](DigestAnswer& d) { d.algorithm = "SHA-256-sess"; }, Verdict::Rejected},
        {"algorithm named and hashed differently", [](DigestAnswer& d) { d.algorithm = "MD5"; }, Verdict::Rejected},
        {"short nc", [](DigestAnswer& d) { d.nc = "1"; }, Verdict::Rejected},
    };
    for (const Case& c : cases) {
        DigestAnswer answer;
        answer.nonce = fresh;
        c.spoil(answer);
        Authorization a;
        ASSERT_TRUE(ParseAuthorization(answer.Header(), &a)) << c.name;
        EXPECT_EQ(CheckDigest(a, "GET", "/watch", stored, nonces, now, 1000ms), c.expected) << c.name;
    }

    // The right password with a nonce that is not good: asked again (stale),
    // a wrong one with it still a plain refusal.
    const std::string tampered = std::string(fresh.begin(), fresh.end() - 1) + (fresh.back() == '0' ? '1' : '0');
    struct NonceCase {
        const char* name;
        std::string nonce;
        Clock::time_point at;
    };
    const NonceCase nonceCases[] = {
        {"expired", fresh, now + 1001ms},
        {"from another start of the server", otherStart.Make(now), now},
        {"tampered", tampered, now},
        {"not ours at all", "dcd98b7102dd2f0e8b11d0f600bfb0c093", now},
    };
    for (const NonceCase& c : nonceCases) {
        DigestAnswer answer;
        answer.nonce = c.nonce;
        Authorization a;
        ASSERT_TRUE(ParseAuthorization(answer.Header(), &a));
        EXPECT_EQ(CheckDigest(a, "GET", "/watch", stored, nonces, c.at, 1000ms), Verdict::Stale) << c.name;
        answer.password = "wrong";
        ASSERT_TRUE(ParseAuthorization(answer.Header(), &a));
        EXPECT_EQ(CheckDigest(a, "GET", "/watch", stored, nonces, c.at, 1000ms), Verdict::Rejected) << c.name;
    }
    // The method is part of the answer.
    DigestAnswer answer;
    answer.nonce = fresh;
    Authorization a;
    ASSERT_TRUE(ParseAuthorization(answer.Header("HEAD"), &a));
    EXPECT_EQ(CheckDigest(a, "GET", "/watch", stored, nonces, now, 1000ms), Verdict::Rejected);
    EXPECT_EQ(CheckDigest(a, "HEAD", "/watch", stored, nonces, now, 1000ms), Verdict::Admitted);
}

TEST(ViewerAuth, BasicAdmitsOnlyTheRightUserAndPassword)
{
    const StoredCredentials stored = StoreCredentials("viewer", "pw:with colon", 50);
    const std::pair<const char*, Verdict> cases[] = {
        {"viewer:pw:with colon", Verdict::Admitted},
        {"viewer:pw:with colo", Verdict::Rejected},
        {"Viewer:pw:with colon", Verdict::Rejected},
        {"viewer:", Verdict::Rejected},
        {":pw:with colon", Verdict::Rejected},
    };
    for (const auto& [pair, expected] : cases) {
        Authorization a;
        a.scheme = Authorization::Scheme::Basic;
        const std::string text = pair;
        a.user = text.substr(0, text.find(':'));
        a.password = text.substr(text.find(':') + 1);
        EXPECT_EQ(CheckBasic(a, stored), expected) << pair;
    }
    StoredCredentials broken = stored;
    broken.basic = "pbkdf2-sha256$0$00$00";
    Authorization a;
    a.scheme = Authorization::Scheme::Basic;
    a.user = "viewer";
    a.password = "pw:with colon";
    EXPECT_EQ(CheckBasic(a, broken), Verdict::Rejected) << "a stored form that cannot be used admits nobody";
}

// ---- the gate, on requests without a socket --------------------------------------

wmhttp::Request Get(const std::string& target, const std::string& authorization = {})
{
    wmhttp::Request r;
    r.method = "GET";
    r.target = target;
    r.versionMinor = 1;
    if (!authorization.empty())
        r.headers.emplace_back("Authorization", authorization);
    return r;
}

std::string BasicHeader(const std::string& user, const std::string& password)
{
    // Base64 by a table of our own: the gate's decoder is what is tested.
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string in = user + ":" + password;
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = static_cast<uint8_t>(in[i]) << 16;
        if (i + 1 < in.size())
            v |= static_cast<uint8_t>(in[i + 1]) << 8;
        if (i + 2 < in.size())
            v |= static_cast<uint8_t>(in[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < in.size() ? alphabet[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? alphabet[v & 63] : '=';
    }
    return "Basic " + out;
}

int Status(const std::optional<std::string>& answer) { return answer ? std::stoi(answer->substr(9, 3)) : 200; }

TEST(ViewerGate, WithoutAPasswordEveryoneIsServed)
{
    ViewerGate gate;
    gate.Opened();
    gate.SetLinkToken("abc");
    for (const char* target : {"/", "/watch", "/live.mjpg?k=wrong", "/anything"})
        EXPECT_EQ(gate.Check(Get(target, "Basic !!"), "127.0.0.1", false), std::nullopt) << target;
}

TEST(ViewerGate, ChallengesOfferWhatTheOptionsSay)
{
    struct Case {
        ViewerGateOptions::Offer offer;
        int digests;
        bool basic;
    };
    for (const Case& c : {Case{ViewerGateOptions::Offer::DigestAndBasic, 2, true},
             Case{ViewerGateOptions::Offer::DigestOnly, 2, false}, Case{ViewerGateOptions::Offer::BasicOnly, 0, true}}) {
        ViewerGateOptions options;
        options.offer = c.offer;
        ViewerGate gate(options);
        gate.SetCredentials(StoreCredentials("viewer", "pw", 10));
        gate.Opened();
        const auto answer = gate.Check(Get("/"), "127.0.0.1", false);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << *answer;
        int digests = 0;
        for (size_t at = 0; (at = answer->find("WWW-Authenticate: Digest realm=\"Lumora\", qop=\"auth\", algorithm=", at))
             != std::string::npos;
             ++at)
            ++digests;
        EXPECT_EQ(digests, c.digests) << *answer;
        if (c.digests) {
            EXPECT_LT(answer->find("algorithm=SHA-256"), answer->find("algorithm=MD5")) << "the stronger first";
        }
        EXPECT_EQ(answer->find("WWW-Authenticate: Basic realm=\"Lumora\", charset=\"UTF-8\"\r\n") != std::string::npos, c.basic);
        // A scheme the gate does not offer admits nobody, not even with the right password.
        const auto basic = gate.Check(Get("/", BasicHeader("viewer", "pw")), "127.0.0.1", false);
        EXPECT_EQ(Status(basic), c.basic ? 200 : 401);
    }
}

TEST(ViewerGate, RepeatedFailuresLockOneAddressOutForAWhile)
{
    ViewerGateOptions options;
    options.lockout = 300ms;
    ViewerGate gate(options);
    gate.SetCredentials(StoreCredentials("viewer", "pw", 10));
    gate.Opened();
    const std::string wrong = BasicHeader("viewer", "guess"), right = BasicHeader("viewer", "pw");
    // Asking without credentials is no failure.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(Status(gate.Check(Get("/"), "127.0.0.2", false)), 401);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(Status(gate.Check(Get("/", wrong), "127.0.0.2", false)), 401) << i;
    EXPECT_TRUE(gate.TakeFailedLogins().empty());
    EXPECT_EQ(Status(gate.Check(Get("/?k=guessed-token"), "127.0.0.2", false)), 401) << "a wrong link is a failure too";
    const auto limited = gate.Check(Get("/", right), "127.0.0.2", false);
    EXPECT_EQ(Status(limited), 429) << "the right password waits out the lockout";
    ASSERT_TRUE(limited);
    EXPECT_NE(limited->find("\r\nRetry-After: 1\r\n"), std::string::npos) << *limited;
    const auto reports = gate.TakeFailedLogins();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(FailedLoginsText(reports[0]), "5 failed logins from 127.0.0.2");
    EXPECT_EQ(Status(gate.Check(Get("/watch", right), "127.0.0.3", false)), 200) << "another address is unaffected";
    std::this_thread::sleep_for(options.lockout + 50ms);
    EXPECT_EQ(Status(gate.Check(Get("/", right), "127.0.0.2", false)), 200) << "served once the lockout has passed";

    // The default lockout is a minute and says so.
    ViewerGate standard;
    standard.SetCredentials(StoreCredentials("viewer", "pw", 10));
    for (int i = 0; i < 5; ++i)
        standard.Check(Get("/", wrong), "127.0.0.4", false);
    const auto minute = standard.Check(Get("/", right), "127.0.0.4", true);
    ASSERT_TRUE(minute);
    EXPECT_NE(minute->find("HTTP/1.1 429 Too Many Requests\r\n"), std::string::npos);
    EXPECT_NE(minute->find("\r\nRetry-After: 60\r\n"), std::string::npos) << *minute;
    EXPECT_EQ(minute->substr(minute->size() - 4), "\r\n\r\n") << "HEAD: no body";
}

TEST(ViewerGate, FailuresOutsideTheWindowAndForgottenAddressesDoNotAddUp)
{
    ViewerGateOptions options;
    options.failureWindow = 100ms;
    options.maxAddresses = 2;
    ViewerGate gate(options);
    gate.SetCredentials(StoreCredentials("viewer", "pw", 10));
    const std::string wrong = BasicHeader("viewer", "guess");
    for (int i = 0; i < 4; ++i)
        gate.Check(Get("/", wrong), "127.0.0.5", false);
    std::this_thread::sleep_for(150ms);
    gate.Check(Get("/", wrong), "127.0.0.5", false);
    EXPECT_TRUE(gate.TakeFailedLogins().empty()) << "the first four are out of the window";
    // The table holds two addresses: each newcomer drops the one seen longest ago.
    for (int i = 0; i < 4; ++i)
        gate.Check(Get("/", wrong), "127.0.0.6", false);
    gate.Check(Get("/"), "127.0.0.7", false);
    gate.Check(Get("/"), "127.0.0.8", false);
    gate.Check(Get("/", wrong), "127.0.0.6", false);
    EXPECT_TRUE(gate.TakeFailedLogins().empty());
}

TEST(ViewerGate, ThePrivateLinkAdmitsUntilRenewed)
{
    ViewerGate gate;
    gate.SetCredentials(StoreCredentials("viewer", "pw", 10));
    const std::string first = RandomToken(16);
    gate.SetLinkToken(first);
    for (const std::string& target : {"/watch?k=" + first, "/live.mjpg?k=" + first, "/?x=1&k=" + first})
        EXPECT_EQ(Status(gate.Check(Get(target), "127.0.0.1", false)), 200) << target;
    EXPECT_EQ(Status(gate.Check(Get("/watch?k=" + first.substr(1)), "127.0.0.1", false)), 401);
    EXPECT_EQ(Status(gate.Check(Get("/watch?kk=" + first), "127.0.0.1", false)), 401);
    gate.SetLinkToken(RandomToken(16));
    EXPECT_EQ(Status(gate.Check(Get("/watch?k=" + first), "127.0.0.1", false)), 401) << "the old link after renewal";
    gate.SetLinkToken("");
    EXPECT_EQ(Status(gate.Check(Get("/watch?k="), "127.0.0.1", false)), 401) << "no link: an empty token admits nobody";
}

} // namespace

namespace {

// An address of this machine's that is not loopback (empty: none).
std::string OwnAddress()
{
    std::string first;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return first;
    for (const ifaddrs* i = list; i && first.empty(); i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
            if (std::string(text).rfind("127.", 0) != 0)
                first = text;
        }
    freeifaddrs(list);
    return first;
}

TEST(ViewerGate, PeersOutsideTheListenScopeAreRefusedWithOrWithoutAPassword)
{
    const std::string own = OwnAddress();
    struct Case {
        ListenScope scope;
        const char* peer;
        int expected;
    };
    std::vector<Case> cases = {
        {ListenScope::All, "203.0.113.9", 200}, {ListenScope::Lan, "203.0.113.9", 403}, {ListenScope::Lan, "127.0.0.5", 200},
        {ListenScope::Local, "127.0.0.5", 200}, {ListenScope::Local, "203.0.113.9", 403}, {ListenScope::Lan, "not an address", 403},
        {ListenScope::Local, "::1", 200}, {ListenScope::Lan, "::1", 200}, {ListenScope::Local, "2001:db8:ffff::1", 403},
        {ListenScope::Lan, "2001:db8:ffff::1", 403}, {ListenScope::All, "2001:db8:ffff::1", 200},
        {ListenScope::Local, "::ffff:127.0.0.1", 200}, {ListenScope::Local, "::ffff:203.0.113.9", 403},
        {ListenScope::Local, "fe80::1", 403},
    };
    if (!own.empty()) {
        cases.push_back({ListenScope::Lan, own.c_str(), 200});
        cases.push_back({ListenScope::Local, own.c_str(), 403});
    }
    for (const Case& c : cases) {
        ViewerGate gate;
        gate.SetScope(c.scope);
        gate.Opened();
        const auto answer = gate.Check(Get("/watch"), c.peer, false);
        EXPECT_EQ(Status(answer), c.expected) << c.peer << " scope " << static_cast<int>(c.scope);
        gate.SetCredentials(StoreCredentials("viewer", "pw", 10));
        EXPECT_EQ(Status(gate.Check(Get("/watch", BasicHeader("viewer", "pw")), c.peer, false)), c.expected) << c.peer;
    }
}

// Failed logins count by /64 for IPv6: one subscriber can use any address
// of its /64, so counting each alone would never lock anyone out. An IPv4
// peer counts as itself however the socket wrote it.
TEST(ViewerGate, FailuresOfOneIPv6SubnetAddUpAndAreReportedAsTheSubnet)
{
    ViewerGate gate;
    gate.SetCredentials(StoreCredentials("viewer", "pw", 10));
    const std::string wrong = BasicHeader("viewer", "guess"), right = BasicHeader("viewer", "pw");
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(Status(gate.Check(Get("/", wrong), "2001:db8:1:2::" + std::to_string(i), false)), 401) << i;
    EXPECT_EQ(Status(gate.Check(Get("/", right), "2001:db8:1:2:aaaa::9", false)), 429) << "the same /64";
    EXPECT_EQ(Status(gate.Check(Get("/", right), "2001:db8:1:3::1", false)), 200) << "the next /64";
    const auto reports = gate.TakeFailedLogins();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(FailedLoginsText(reports[0]), "5 failed logins from 2001:db8:1:2::/64");

    for (int i = 0; i < 5; ++i)
        gate.Check(Get("/", wrong), i % 2 ? "::ffff:192.0.2.7" : "192.0.2.7", false);
    EXPECT_EQ(Status(gate.Check(Get("/", right), "192.0.2.7", false)), 429);
    EXPECT_EQ(Status(gate.Check(Get("/", right), "192.0.2.8", false)), 200);
    // Loopback and link-local addresses are never shared with strangers: each counts alone.
    for (int i = 0; i < 5; ++i)
        gate.Check(Get("/", wrong), "fe80::1", false);
    EXPECT_EQ(Status(gate.Check(Get("/", right), "fe80::2", false)), 200);
    EXPECT_EQ(Status(gate.Check(Get("/", right), "::1", false)), 200);
}

TEST(PeerAddress, GroupsAndUrlHosts)
{
    struct Case {
        const char* host;
        const char* group;
        const char* url;
    };
    for (const Case& c : {Case{"192.0.2.7", "192.0.2.7", "192.0.2.7"}, Case{"::ffff:192.0.2.7", "192.0.2.7", "[::ffff:192.0.2.7]"},
             Case{"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64", "[2001:db8:1:2:3:4:5:6]"}, Case{"::1", "::1", "[::1]"},
             Case{"fe80::1:2", "fe80::1:2", "[fe80::1:2]"}, Case{"fd00:1:2:3::9", "fd00:1:2:3::/64", "[fd00:1:2:3::9]"},
             Case{"not:an address", "not:an address", "[not:an address]"}}) {
        EXPECT_EQ(peeraddr::GroupOf(c.host), c.group) << c.host;
        EXPECT_EQ(peeraddr::UrlHost(c.host), c.url) << c.host;
    }
    sockaddr_storage mapped{};
    auto& in6 = reinterpret_cast<sockaddr_in6&>(mapped);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(8080);
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &in6.sin6_addr);
    EXPECT_EQ(peeraddr::Describe(mapped).address, "127.0.0.1:8080");
    inet_pton(AF_INET6, "2001:db8::7", &in6.sin6_addr);
    EXPECT_EQ(peeraddr::Describe(mapped).address, "[2001:db8::7]:8080");
    EXPECT_EQ(peeraddr::Describe(mapped).host, "2001:db8::7");
}

} // namespace
