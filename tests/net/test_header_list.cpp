#include "net/NetHeaderList.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TNetHeaderList Lines(std::initializer_list<const char*> lines)
{
    TNetHeaderList list;
    for (const char* line : lines)
        list.Add(line);
    return list;
}

std::vector<std::string> AsVector(const TNetHeaderList& list) { return list.Lines(); }

TEST(NetHeaderList, NamesAndValuesTable)
{
    const TNetHeaderList list = Lines({
        "Content-Type: text/html",
        "X-Folded: value",
        " more",
        "\tand more ",
        "Empty:",
        "NoSeparatorHere",
        "Spaced:    padded   ",
        "Set-Cookie: a=1",
        "set-cookie: b=2",
    });
    struct {
        int index;
        const char* name;
        const char* value;
    } const cases[] = {
        {0, "CONTENT-TYPE", "text/html"},
        {1, "X-FOLDED", "value more and more"},
        {4, "EMPTY", ""},
        {5, "", "oSeparatorHere"},
        {6, "SPACED", "padded"},
        {8, "SET-COOKIE", "b=2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(list.NameOfLine(c.index), c.name);
        EXPECT_EQ(list.ValueOfLine(c.index), c.value);
    }
    EXPECT_EQ(list.ValueOfLine(-1), "");
    EXPECT_EQ(list.ValueOfLine(list.Count()), "");
    EXPECT_EQ(list.IndexOfHeader("content-TYPE"), 0);
    EXPECT_EQ(list.IndexOfHeader("Missing"), -1);
    EXPECT_EQ(list.ValueOf("x-folded"), "value more and more");
    EXPECT_EQ(list.ValueOf("Missing"), "");

    TNetHeaderList cookies;
    list.ExtractValues("SET-COOKIE", &cookies);
    EXPECT_EQ(AsVector(cookies), (std::vector<std::string> {"a=1", "b=2"}));
    list.ExtractValues("SET-COOKIE", nullptr); // no destination: nothing happens
}

TEST(NetHeaderList, UnfoldingAndCaseSensitivityCanBeTurnedOff)
{
    TNetHeaderList list = Lines({"Name: first", " second"});
    list.SetUnfoldLines(false);
    EXPECT_EQ(list.ValueOf("name"), "first");
    list.SetCaseSensitive(true);
    EXPECT_EQ(list.NameOfLine(0), "Name");
    EXPECT_EQ(list.IndexOfHeader("NAME"), 0); // lookup still ignores case
}

TEST(NetHeaderList, SetValueOfReplacesInPlaceAddsAtEndAndDeletes)
{
    TNetHeaderList list = Lines({"Host: old", " folded rest", "Accept: */*", "", " not mine"});
    list.SetValueOf("host", "new.example");
    EXPECT_EQ(AsVector(list),
              (std::vector<std::string> {"host: new.example", "Accept: */*", "", " not mine"}));

    list.SetValueOf("X-New", "1");
    EXPECT_EQ(list[list.Count() - 1], "X-New: 1");

    // An empty following line ends the run of continuation lines.
    list.SetValueOf("Accept", "");
    EXPECT_EQ(AsVector(list),
              (std::vector<std::string> {"host: new.example", "", " not mine", "X-New: 1"}));

    const std::vector<std::string> before = AsVector(list);
    list.SetValueOf("Missing", "");
    EXPECT_EQ(AsVector(list), before);

    TNetHeaderList plain = Lines({"A: 1", " cont"});
    plain.SetFoldLines(false);
    plain.SetValueOf("A", "2");
    EXPECT_EQ(AsVector(plain), (std::vector<std::string> {"A: 2", " cont"}));
    plain.SetValueOf("A", "");
    EXPECT_EQ(AsVector(plain), (std::vector<std::string> {" cont"}));
}

TEST(NetHeaderList, LongValuesFoldIntoContinuationLinesInPlace)
{
    TNetHeaderList list = Lines({"First: 1", "Long: x", "Last: 2"});
    list.SetFoldLength(20);
    list.SetValueOf("Long", "alpha beta gamma delta epsilon");
    EXPECT_EQ(AsVector(list), (std::vector<std::string> {"First: 1", "Long: alpha beta",
                                                        " gamma delta epsilon", "Last: 2"}));
    EXPECT_EQ(list.ValueOf("Long"), "alpha beta gamma delta epsilon");

    // Refolding replaces the old continuation lines.
    list.SetValueOf("Long", "short");
    EXPECT_EQ(AsVector(list), (std::vector<std::string> {"First: 1", "Long: short", "Last: 2"}));
}

TEST(NetHeaderList, FoldLineBreakPoints)
{
    TNetHeaderList list;
    list.SetFoldLength(12);
    struct {
        const char* text;
        std::vector<std::string> pieces;
    } const cases[] = {
        {"short", {"short"}},
        {"abcdefghijklmnopqrstuvwxyz", {"abcdefghijklmnopqrstuvwxyz"}},
        {"a,b,c,d,e,f,g,h,i", {"a,b,c,d,e,f,", " g,h,i"}},
        // Commas and blanks inside double quotes are no break points.
        {"x=\"a, b, c, d\" y", {"x=\"a, b, c, d\"", " y"}},
        {"word1 word2    word3", {"word1 word2", " word3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(list.FoldLine(c.text), c.pieces);
    }
}

TEST(NetHeaderList, BadIndexRaisesListError)
{
    TNetHeaderList list = Lines({"A: 1"});
    EXPECT_THROW(list[1], EListError);
    EXPECT_THROW(list.Delete(-1), EListError);
    EXPECT_THROW(list.Insert(3, "x"), EListError);
    EXPECT_THROW(list.NameOfLine(5), EListError);
}

// ---------------------------------------------------------------- records

TEST(NetHeaderRecords, DefaultRequestWritesItsHeadersInOrder)
{
    TNetRequestHeaderInfo request;
    request.SetHeaders();
    EXPECT_EQ(AsVector(request.RawHeaders()),
              (std::vector<std::string> {"Content-Type: text/html", "Accept: text/html, */*",
                                         "User-Agent: Mozilla/3.0 (compatible; Lumora)"}));
    request.SetHost("example.org");
    request.SetHeaders();
    EXPECT_EQ(AsVector(request.RawHeaders()),
              (std::vector<std::string> {"Content-Type: text/html", "Host: example.org",
                                         "Accept: text/html, */*",
                                         "User-Agent: Mozilla/3.0 (compatible; Lumora)"}));
}

TEST(NetHeaderRecords, FullRequestOrderCustomHeadersAndAuthorization)
{
    TNetRequestHeaderInfo request;
    request.SetConnection("keep-alive");
    request.SetContentVersion("1");
    request.SetContentEncoding("gzip");
    request.SetContentLanguage("en");
    request.SetContentLength(0);
    request.SetCacheControl("no-cache");
    request.SetPragma("no-cache");
    request.SetProxyConnection("keep-alive");
    request.SetHost("h");
    request.SetAcceptCharSet("utf-8");
    request.SetAcceptEncoding("identity");
    request.SetAcceptLanguage("de");
    request.SetFrom("me@h");
    request.SetReferer("http://r/");
    request.SetContentRangeStart(100);
    request.CustomHeaders().Add("X-Custom: 1");
    request.CustomHeaders().Add("Accept: overridden");
    request.SetBasicAuthentication(true);
    request.SetUsername("Aladdin");
    request.SetPassword("open sesame");
    request.SetHeaders();
    EXPECT_EQ(AsVector(request.RawHeaders()),
              (std::vector<std::string> {
                  "Connection: keep-alive", "Content-Version: 1", "Content-Encoding: gzip",
                  "Content-Language: en", "Content-Type: text/html", "Content-Length: 0",
                  "Cache-control: no-cache", "Pragma: no-cache", "X-Custom: 1",
                  // the custom "Accept" is replaced in its place, not repeated
                  "Accept: text/html, */*", "Proxy-Connection: keep-alive", "Host: h",
                  "Accept-Charset: utf-8", "Accept-Encoding: identity", "Accept-Language: de",
                  "From: me@h", "Referer: http://r/", "User-Agent: Mozilla/3.0 (compatible; Lumora)",
                  "Range: bytes=100-", "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="}));
    ASSERT_NE(request.Authentication(), nullptr);

    request.SetContentRangeEnd(199);
    request.SetHeaders();
    EXPECT_EQ(request.RawHeaders().ValueOf("Range"), "bytes=100-199");
}

TEST(NetHeaderRecords, ClearHeadersRestoresDefaults)
{
    TNetRequestHeaderInfo request;
    request.SetAccept("x");
    request.SetUserAgent("y");
    request.SetAcceptCharSet("z");
    request.SetBasicAuthentication(true);
    request.SetContentType("a/b");
    request.SetContentLength(5);
    request.SetCacheControl("keep");
    request.SetPragma("keep");
    request.RawHeaders().Add("A: 1");
    request.ClearHeaders();
    EXPECT_EQ(request.Accept(), "text/html, */*");
    EXPECT_EQ(request.UserAgent(), "Mozilla/3.0 (compatible; Lumora)");
    EXPECT_EQ(request.AcceptCharSet(), "");
    EXPECT_FALSE(request.BasicAuthentication());
    EXPECT_EQ(request.ContentType(), "text/html");
    EXPECT_EQ(request.ContentLength(), -1);
    EXPECT_FALSE(request.HasContentLength());
    EXPECT_EQ(request.CacheControl(), "keep");
    EXPECT_EQ(request.Pragma(), "keep");
    EXPECT_EQ(request.RawHeaders().Count(), 0);

    TNetResponseHeaderInfo response;
    response.SetLocation("x");
    response.SetServer("y");
    response.WWWAuthenticate().Add("Basic");
    response.ClearHeaders();
    EXPECT_EQ(response.Location() + response.Server(), "");
    EXPECT_EQ(response.WWWAuthenticate().Count(), 0);
}

TEST(NetHeaderRecords, ResponseProcessHeaders)
{
    TNetResponseHeaderInfo response;
    TNetHeaderList& raw = response.RawHeaders();
    raw.Add("Location: http://elsewhere/");
    raw.Add("Server: test/1.0");
    raw.Add("Content-Type: text/plain");
    raw.Add("Content-Length:  12 ");
    raw.Add("Content-Range: bytes 10-19/100");
    raw.Add("WWW-Authenticate: Basic realm=\"a\"");
    raw.Add("www-authenticate: Digest realm=\"b\"");
    raw.Add("Proxy-Authenticate: Basic realm=\"p\"");
    raw.Add("Connection: close");
    response.ProcessHeaders();
    EXPECT_EQ(response.Location(), "http://elsewhere/");
    EXPECT_EQ(response.Server(), "test/1.0");
    EXPECT_EQ(response.ContentType(), "text/plain");
    EXPECT_EQ(response.ContentLength(), 12);
    EXPECT_TRUE(response.HasContentLength());
    EXPECT_EQ(response.ContentRangeStart(), 10u);
    EXPECT_EQ(response.ContentRangeEnd(), 19u);
    EXPECT_EQ(AsVector(response.WWWAuthenticate()),
              (std::vector<std::string> {"Basic realm=\"a\"", "Digest realm=\"b\""}));
    EXPECT_EQ(AsVector(response.ProxyAuthenticate()), (std::vector<std::string> {"Basic realm=\"p\""}));
    EXPECT_EQ(response.Connection(), "close");

    struct {
        const char* length;
        int32_t expected;
    } const lengths[] = {{"abc", -1}, {"", -1}, {"0", 0}, {"-7", -1}, {"99999999999", -1}};
    for (const auto& c : lengths) {
        SCOPED_TRACE(c.length);
        TNetResponseHeaderInfo r;
        r.RawHeaders().Add(std::string("Content-Length: ") + c.length);
        r.ProcessHeaders();
        EXPECT_EQ(r.ContentLength(), c.expected);
        EXPECT_EQ(r.HasContentLength(), c.expected >= 0);
    }
}

TEST(NetHeaderRecords, MalformedContentRangeRaisesConversionError)
{
    TNetResponseHeaderInfo response;
    response.RawHeaders().Add("Location: /x");
    response.RawHeaders().Add("Content-Range: bytes a-b/c");
    EXPECT_THROW(response.ProcessHeaders(), ENetConvertError);
    EXPECT_EQ(response.Location(), "/x");
}

TEST(NetHeaderRecords, ExpiresAsSecondsOrDate)
{
    auto expiresOf = [](const char* value) {
        TNetResponseHeaderInfo response;
        response.RawHeaders().Add(std::string("Expires: ") + value);
        response.ProcessHeaders();
        return response.Expires();
    };
    const double oneSecond = 1.0 / 86400;
    EXPECT_NEAR(expiresOf("0"), NetNow(), 2 * oneSecond);
    EXPECT_NEAR(expiresOf("3600"), NetNow() + 3600 * oneSecond, 2 * oneSecond);
    EXPECT_NEAR(expiresOf("-60"), NetNow() - 60 * oneSecond, 2 * oneSecond);
    EXPECT_EQ(expiresOf("-1"), 0);
    EXPECT_EQ(expiresOf("garbage"), 0);
    EXPECT_NEAR(expiresOf("Thu, 01 Dec 1994 16:00:00 GMT"),
                NetEncodeDateTime(1994, 12, 1, 16, 0, 0) + LocalOffsetFromUTC(), oneSecond / 10);
}

// ---------------------------------------------------------------- authentication

TEST(NetAuthentication, Base64Table)
{
    using namespace std::string_literals;
    struct {
        std::string in;
        const char* out;
    } const cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\x00"s, "//4A"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TNetEncoderMIME::Encode(c.in), c.out);
    // Long input: no line breaks.
    EXPECT_EQ(TNetEncoderMIME::Encode(std::string(300, 'a')).find('\n'), std::string::npos);
}

TEST(NetAuthentication, BasicStepsAndChallenge)
{
    TNetBasicAuthentication auth;
    TNetHeaderList challenge;
    challenge.Add("Digest nonce=\"1\"");
    challenge.Add("Basic realm=\"Lumora Test\", charset=\"UTF-8\"");
    auth.SetAuthParams(challenge);
    EXPECT_EQ(auth.Next(), wnAskTheProgram);
    EXPECT_EQ(auth.Realm(), "Lumora Test");
    EXPECT_EQ(auth.Params().ValueOf("charset"), "\"UTF-8\"");

    auth.SetUsername("user");
    auth.SetPassword("pa:ss");
    EXPECT_EQ(auth.Username(), "user");
    EXPECT_EQ(auth.Password(), "pa:ss");
    EXPECT_EQ(auth.Next(), wnDoRequest);
    EXPECT_EQ(auth.Authentication(), "Basic dXNlcjpwYTpzcw==");
    EXPECT_EQ(auth.Next(), wnFail);
    EXPECT_EQ(auth.CurrentStep(), auth.Steps());
    auth.Reset();
    EXPECT_EQ(auth.Next(), wnDoRequest);
    EXPECT_FALSE(auth.KeepAlive());
}

TEST(NetAuthentication, SchemeRegistry)
{
    EXPECT_EQ(FindAuthScheme("basic"), TNetBasicAuthentication::ClassInfo());
    EXPECT_EQ(FindAuthScheme("Digest"), nullptr);
    try {
        RegisterAuthScheme("BASIC", TNetBasicAuthentication::ClassInfo());
        FAIL() << "no exception";
    } catch (const ENetAlreadyRegisteredAuthenticationMethod& e) {
        EXPECT_EQ(e.Message(),
                  "This authentication method is already registered with class name TNetBasicAuthentication.");
    }
    static const TNetAuthenticationClassInfo other {"TOtherAuth", nullptr};
    RegisterAuthScheme("X-Other-Test", &other);
    EXPECT_EQ(FindAuthScheme("x-other-test"), &other);
}

TEST(NetProxyConnectionInfo, ChangingServerOrPortFreesAuthentication)
{
    TNetProxyConnectionInfo proxy;
    proxy.SetProxyServer("proxy");
    proxy.SetProxyPort(3128);
    proxy.SetAuthentication(std::make_unique<TNetBasicAuthentication>());
    proxy.SetProxyServer("PROXY");
    EXPECT_NE(proxy.Authentication(), nullptr);
    proxy.SetProxyPort(3128);
    EXPECT_NE(proxy.Authentication(), nullptr);
    proxy.SetProxyPort(8080);
    EXPECT_EQ(proxy.Authentication(), nullptr);
    proxy.SetAuthentication(std::make_unique<TNetBasicAuthentication>());
    proxy.SetProxyServer("other");
    EXPECT_EQ(proxy.Authentication(), nullptr);

    TNetHeaderList headers;
    proxy.SetHeaders(headers);
    EXPECT_EQ(headers.Count(), 0);
    proxy.SetBasicAuthentication(true);
    proxy.SetProxyUsername("u");
    proxy.SetProxyPassword("p");
    proxy.SetHeaders(headers);
    EXPECT_EQ(headers.ValueOf("Proxy-Authorization"), "Basic dTpw");

    proxy.Clear();
    EXPECT_EQ(proxy.ProxyServer() + proxy.ProxyUsername() + proxy.ProxyPassword(), "");
    EXPECT_EQ(proxy.ProxyPort(), 0);
}

} // namespace
