// The running program serving a game page folder: what only the whole
// program shows (the dispatcher's cross-origin field on every kind of reply)
// and what needs a user without special rights (files the server may not
// read).

#include "support/child_process.hpp"
#include "support/raw_client.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace skarnveld::testing {
namespace {

namespace fs = std::filesystem;

const std::string indexPage = "<!doctype html><p>the game</p>\n";

std::string request(std::string_view method, std::string_view target, std::string_view fields = "") {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           std::string(fields) + "\r\n";
}

class ProgramStaticTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = std::make_unique<TempFolder>();
        const TempFolder& base = *folder_;
        base.write("www/index.html", indexPage);
        base.write("www/open/ok.txt", "readable");
        auto secret = base.write("www/secret.txt", "not for the server");
        auto locked = base.makeFolder("www/locked");
        base.write("www/locked/inside.txt", "behind a closed folder");
        // May be passed through but not read: its index.html could be opened,
        // yet the folder itself is off limits.
        auto searchOnly = base.makeFolder("www/searchonly");
        fs::permissions(base.write("www/searchonly/index.html", "unseen"), openFile);
        fs::permissions(secret, fs::perms::none);
        fs::permissions(locked, fs::perms::none);
        fs::permissions(searchOnly, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
        for (const char* folder : {"www", "www/open"}) fs::permissions(base.path() / folder, openFolder);
        for (const char* file : {"www/index.html", "www/open/ok.txt"}) fs::permissions(base.path() / file, openFile);

        // A copy of the program where any user may run it, wherever the
        // build lives.
        auto binary = base.path() / "skarnveld";
        fs::copy_file(programBinary(), binary);
        fs::permissions(binary, openFolder);

        // Root may read everything, so as root the program runs as nobody.
        std::string root = (base.path() / "www").string();
        std::vector<std::string> words{binary.string(), "-listen", "127.0.0.1", "-port", "0", "-www", root};
        if (::geteuid() == 0) {
            words.insert(words.begin(), {"--reuid=nobody", "--regid=nogroup", "--clear-groups"});
            program_ = std::make_unique<ChildProcess>("/usr/bin/setpriv", words);
        } else {
            words.erase(words.begin());
            program_ = std::make_unique<ChildProcess>(binary.string(), words);
        }
        if (!program_->waitForStderr(" up — ctrl-c to stop")) program_.reset();
    }
    static void TearDownTestSuite() {
        program_.reset();
        if (folder_) {
            for (const char* folder : {"www/locked", "www/searchonly"})
                fs::permissions(folder_->path() / folder, fs::perms::owner_all);
            folder_.reset();
        }
    }

    void SetUp() override {
        ASSERT_NE(program_, nullptr) << "the program did not start";
        ASSERT_TRUE(program_->relayPort());
    }

    static int port() { return *program_->relayPort(); }
    static std::string stderrText() { return program_->stderrText(); }
    static void drainOutput() { program_->drain(std::chrono::milliseconds(200)); }

    static constexpr fs::perms openFolder = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec;
    static constexpr fs::perms openFile = fs::perms::owner_read | fs::perms::owner_write |
                                          fs::perms::group_read | fs::perms::others_read;

private:
    static inline std::unique_ptr<TempFolder> folder_;
    static inline std::unique_ptr<ChildProcess> program_;
};

TEST_F(ProgramStaticTest, EveryReplyCarriesTheCrossOriginField) {
    struct Case {
        const char* method;
        const char* target;
        const char* fields;
        int status;
        std::string body;
    } cases[] = {
        {"GET", "/", "", 200, indexPage},
        {"HEAD", "/", "", 200, ""},
        {"GET", "/", "Range: bytes=0-3\r\n", 206, indexPage.substr(0, 4)},
        {"GET", "/", "Range: bytes=999-\r\n", 416, "invalid range: failed to overlap\n"},
        {"GET", "/", "If-None-Match: *\r\n", 304, ""},
        {"GET", "/", "If-Match: \"x\"\r\n", 412, ""},
        {"GET", "/index.html", "", 301, ""},
        {"GET", "/open", "", 301, ""},
        {"GET", "/open/", "", 200, "<pre>\n<a href=\"ok.txt\">ok.txt</a>\n</pre>\n"},
        {"POST", "/open/ok.txt", "", 200, "readable"},
        {"GET", "/nothing-here", "", 404, "404 page not found\n"},
        // Without upgrade fields a bridge path is a page path, and a colon
        // never maps onto the folder.
        {"GET", "/to/example.com:80", "", 500, "500 Internal Server Error\n"},
        {"GET", "/to/", "", 404, "404 page not found\n"},
    };
    for (const auto& c : cases) {
        std::string method = c.method;
        auto reply = exchange(port(), request(method, c.target, c.fields), method == "HEAD");
        EXPECT_EQ(statusOf(reply), c.status) << method << " " << c.target << "\n" << reply;
        EXPECT_EQ(bodyOf(reply), c.body) << c.target;
        EXPECT_EQ(headerValue(reply, "Access-Control-Allow-Origin"), "*") << c.target;
    }
    auto head = exchange(port(), request("HEAD", "/"), true);
    EXPECT_EQ(headerValue(head, "Content-Length"), std::to_string(indexPage.size()));
    EXPECT_EQ(headerValue(head, "Content-Type"), "text/html; charset=utf-8");
}

TEST_F(ProgramStaticTest, WhatTheServerMayNotReadIsForbidden) {
    for (const char* target : {"/secret.txt", "/locked/", "/locked", "/locked/inside.txt", "/locked/missing",
                               "/searchonly/"}) {
        auto reply = exchange(port(), request("GET", target));
        EXPECT_EQ(statusOf(reply), 403) << target << "\n" << reply;
        EXPECT_EQ(bodyOf(reply), "403 Forbidden\n") << target;
        EXPECT_EQ(headerValue(reply, "Content-Type"), "text/plain; charset=utf-8") << target;
        EXPECT_EQ(headerValue(reply, "Access-Control-Allow-Origin"), "*") << target;
    }
    // None of this is worth a log line.
    drainOutput();
    EXPECT_EQ(stderrText().find("error"), std::string::npos) << stderrText();
}

} // namespace
} // namespace skarnveld::testing
