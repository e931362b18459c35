#pragma once
// The URI record of the internet layer: splits a URL into its fields and
// composes it again. Text only; no input or output.

#include "net/NetStack.h"

#include <string>

class ENetURIException : public ENetException {
public:
    using ENetException::ENetException;
};

// Flags for TNetURI::FullURI.
enum TNetURIOptionalFields : unsigned {
    IncludeNone = 0,
    IncludeAuthInfo = 1,
    IncludeBookmark = 2,
};

// A URL split into ten text fields. For
//   http://user:pass@host:8080/dir/page.htm?a=1#top
// Protocol "http", Username "user", Password "pass", Host "host", Port "8080",
// Path "/dir/", Document "page.htm", Params "?a=1", Bookmark "top".
// Port stays empty when the URL gives none: the caller supplies the default.
class TNetURI {
public:
    TNetURI() = default;
    explicit TNetURI(const std::string& uri);

    // Splits text into the fields; never fails (odd input gives odd fields).
    void ParseURI(const std::string& uri);
    // Composes the fields; raises ENetURIException when Protocol or Host is empty.
    std::string FullURI(unsigned options = IncludeBookmark) const;
    // Sets URIText to the full form (with user info and bookmark) and answers
    // the form without either, as sent to a proxy.
    std::string RequestURI();

    std::string URIText;
    std::string Protocol;
    std::string Username;
    std::string Password;
    std::string Host;
    std::string Port;
    std::string Path;
    std::string Document;
    std::string Params;
    std::string Bookmark;
};

// Every "\" becomes "/".
std::string NormalizeSlashes(const std::string& text);

// Combines a base path with a path relative to it: "." runs are kept, ".."
// removes the segment before it, runs of the delimiter collapse to one. A path
// that begins with the delimiter is answered unchanged.
std::string ResolvePath(const std::string& basePath, const std::string& path,
                        const std::string& delimiter = "/");

// The 1-based position of the last case-insensitive occurrence of sub in text
// that starts at or before start (-1 = the end of text), or 0.
int LastPosBefore(const std::string& sub, const std::string& text, int start = -1);
