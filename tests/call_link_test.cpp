/* call_link_test.cpp -- "callisk:" links and the text of --call: what the
 * name field gets, what is refused and why, and the request a command line
 * makes of the running Callisk. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

#include "call/call_link.h"
#include "call/cmdline.h"
#include "call/handover.h"

namespace {

struct LinkCase {
    std::string link;
    int refusal;
    std::string text; /* the field's text (Latin-1) when accepted */
};

std::string repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; i++)
        out += s;
    return out;
}

} // namespace

TEST(CallLink, ReadsLinksAsTheNameFieldWouldHoldThem) {
    const LinkCase cases[] = {
        /* the two forms, the scheme in any case */
        {"callisk:bob", CK_LINK_OK, "bob"},
        {"CALLISK:Bob", CK_LINK_OK, "Bob"},
        {"callisk:192.168.1.20:51981", CK_LINK_OK, "192.168.1.20:51981"},
        {"callisk://192.168.1.20:51981", CK_LINK_OK, "192.168.1.20:51981"},
        {"callisk://calls.example.org:51981/", CK_LINK_OK, "calls.example.org:51981"},
        {"callisk:user:bob", CK_LINK_OK, "user:bob"},
        {"callisk:%3C10.0.0.7:51981%3E" + repeat("%20", 200) + "alice", CK_LINK_ANGLE, ""},
        {"callisk:Bob <10.0.0.7:51981>", CK_LINK_ANGLE, ""},
        {"callisk:a>b", CK_LINK_ANGLE, ""},
        /* percent-escapes, either case of hex digit; UTF-8 to Latin-1 */
        {"callisk:Jane%20Doe", CK_LINK_OK, "Jane Doe"},
        {"callisk:%4a%4A%2b", CK_LINK_OK, "JJ+"},
        {"callisk:J%C3%BCrgen", CK_LINK_OK, "J\xFCrgen"},
        {"callisk:caf\xC3\xA9", CK_LINK_OK, "caf\xE9"},
        {"callisk:100%25", CK_LINK_OK, "100%"},
        {"callisk:%3F%23", CK_LINK_OK, "?#"},
        /* garbage and malformed escapes */
        {"http://bob", CK_LINK_NOT_CALLISK, ""},
        {"callisks:bob", CK_LINK_NOT_CALLISK, ""},
        {"callisk", CK_LINK_NOT_CALLISK, ""},
        {"", CK_LINK_NOT_CALLISK, ""},
        {"callisk:100%", CK_LINK_BAD_ESCAPE, ""},
        {"callisk:%4", CK_LINK_BAD_ESCAPE, ""},
        {"callisk:%zz", CK_LINK_BAD_ESCAPE, ""},
        {"callisk:bob?call=now", CK_LINK_EXTRA_PART, ""},
        {"callisk:bob#x", CK_LINK_EXTRA_PART, ""},
        {"callisk://host:51981/path", CK_LINK_EXTRA_PART, ""},
        {"callisk:", CK_LINK_EMPTY, ""},
        {"callisk://", CK_LINK_EMPTY, ""},
        {"callisk:///", CK_LINK_EMPTY, ""},
        {"callisk:%20%20", CK_LINK_EMPTY, ""},
        /* control bytes, raw or escaped, C0, DEL and C1 */
        {"callisk:bob%0A", CK_LINK_CONTROL, ""},
        {"callisk:bob%0D%0AZ forged", CK_LINK_CONTROL, ""},
        {"callisk:bob%00x", CK_LINK_CONTROL, ""},
        {"callisk:a%1B[2J", CK_LINK_CONTROL, ""},
        {"callisk:a\tb", CK_LINK_CONTROL, ""},
        {"callisk:a%7F", CK_LINK_CONTROL, ""},
        {"callisk:a%C2%85", CK_LINK_CONTROL, ""},
        /* what is not UTF-8, or not Latin-1 */
        {"callisk:%C0%8A", CK_LINK_BAD_UTF8, ""}, /* an overlong line feed */
        {"callisk:%FF", CK_LINK_BAD_UTF8, ""},
        {"callisk:%C3", CK_LINK_BAD_UTF8, ""},
        {"callisk:%ED%A0%80", CK_LINK_BAD_UTF8, ""},
        {"callisk:%E2%82%AC", CK_LINK_NOT_LATIN1, ""},
        {"callisk:%F0%9F%93%9E", CK_LINK_NOT_LATIN1, ""},
        /* lengths: the field's 254 characters, and the link's own bound */
        {"callisk:" + repeat("a", 254), CK_LINK_OK, repeat("a", 254)},
        {"callisk:" + repeat("a", 255), CK_LINK_TOO_LONG, ""},
        {"callisk:" + repeat("%41", 255), CK_LINK_TOO_LONG, ""},
        {"callisk:" + repeat("%C3%A9", 169), CK_LINK_OK, repeat("\xE9", 169)},
        {"callisk:" + repeat("a", 5000), CK_LINK_TOO_LONG, ""},
    };
    for (const LinkCase &c : cases) {
        SCOPED_TRACE(c.link.substr(0, 80));
        char out[CK_FIELD_MAX + 1];
        memset(out, 'x', sizeof out);
        int refusal = CKLinkParse(c.link.c_str(), out);
        EXPECT_EQ(refusal, c.refusal) << CKLinkRefusalText(refusal);
        EXPECT_EQ(std::string(out), c.text);
        EXPECT_EQ(CKLinkLooksLikeOne(c.link.c_str()), c.refusal != CK_LINK_NOT_CALLISK);
        /* Whatever is accepted passes the receiving side's check too. */
        if (refusal == 0) {
            EXPECT_EQ(CKFieldTextCheck(out), 0);
        }
    }
}

TEST(CallLink, CallTextIsCheckedAsTheFieldTakesIt) {
    const LinkCase cases[] = {
        {"bob", CK_LINK_OK, "bob"},
        {"192.168.1.20:51981", CK_LINK_OK, "192.168.1.20:51981"},
        {"J\xC3\xBCrgen", CK_LINK_OK, "J\xFCrgen"},
        {"", CK_LINK_EMPTY, ""},
        {"   ", CK_LINK_EMPTY, ""},
        {"a\nb", CK_LINK_CONTROL, ""},
        {"J\xFCrgen", CK_LINK_BAD_UTF8, ""}, /* Latin-1 bytes, not UTF-8 */
        {"\xE6\x97\xA5", CK_LINK_NOT_LATIN1, ""},
        {repeat("b", 254), CK_LINK_OK, repeat("b", 254)},
        {repeat("b", 255), CK_LINK_TOO_LONG, ""},
        {repeat("\xC3\xA9", 255), CK_LINK_TOO_LONG, ""},
    };
    for (const LinkCase &c : cases) {
        SCOPED_TRACE(c.link.substr(0, 40));
        char out[CK_FIELD_MAX + 1];
        EXPECT_EQ(CKFieldTextFromUtf8(c.link.data(), c.link.size(), out), c.refusal);
        EXPECT_EQ(std::string(out), c.text);
    }
    /* A zero byte inside the given length is a control character too. */
    char out[CK_FIELD_MAX + 1];
    EXPECT_EQ(CKFieldTextFromUtf8("ab\0cd", 5, out), CK_LINK_CONTROL);
}

TEST(CallLink, EveryRefusalHasItsOwnWords) {
    std::vector<std::string> seen;
    for (int r = 1; r < CK_LINK_REFUSAL_COUNT; r++) {
        std::string words = CKLinkRefusalText(r);
        EXPECT_NE(words, "unknown") << r;
        for (const std::string &s : seen)
            EXPECT_NE(words, s) << r;
        seen.push_back(words);
    }
}

namespace {

struct RequestCase {
    std::vector<const char *> args;
    int parse;      /* CKParseCmdLine's result */
    int exitStatus; /* CKHandOverRequestFromCmdLine's */
    int kind;
    int refusal;
    const char *text;
};

} // namespace

TEST(CallLink, CommandLineMakesTheRequestForTheRunningCallisk) {
    const RequestCase cases[] = {
        {{}, CK_CMD_RUN, 0, CK_HANDOVER_SHOW, 0, ""},
        {{"--background"}, CK_CMD_RUN, 0, CK_HANDOVER_PING, 0, ""},
        {{"--call", "bob"}, CK_CMD_RUN, 0, CK_HANDOVER_CALL, 0, "bob"},
        {{"--call=10.0.0.7:51981", "--headless"},
         CK_CMD_RUN,
         0,
         CK_HANDOVER_CALL,
         0,
         "10.0.0.7:51981"},
        {{"--call", "a\nb"}, CK_CMD_RUN, 2, CK_HANDOVER_SHOW, 0, ""},
        {{"callisk:Jane%20Doe"}, CK_CMD_RUN, 0, CK_HANDOVER_LINK, 0, "Jane Doe"},
        {{"-config", "/tmp/x", "CALLISK://h:1/"}, CK_CMD_RUN, 0, CK_HANDOVER_LINK, 0, "h:1"},
        {{"callisk:bob%0A"}, CK_CMD_RUN, 0, CK_HANDOVER_REFUSED, CK_LINK_CONTROL, ""},
        {{"--call"}, CK_CMD_ERROR, 0, 0, 0, ""},
        {{"--call", "a", "--call", "b"}, CK_CMD_ERROR, 0, 0, 0, ""},
        {{"--call", "a", "callisk:b"}, CK_CMD_ERROR, 0, 0, 0, ""},
        {{"bob"}, CK_CMD_ERROR, 0, 0, 0, ""},
    };
    for (const RequestCase &c : cases) {
        std::vector<char *> argv = {const_cast<char *>("callisk")};
        std::string line;
        for (const char *a : c.args) {
            argv.push_back(const_cast<char *>(a));
            line += std::string(a) + " ";
        }
        argv.push_back(nullptr);
        SCOPED_TRACE(line);
        CkCmdLine cmd;
        ASSERT_EQ(CKParseCmdLine((int)argv.size() - 1, argv.data(), &cmd, nullptr), c.parse);
        if (c.parse != CK_CMD_RUN) continue;
        CkHandOverRequest req;
        char *msg = nullptr;
        size_t len = 0;
        FILE *err = open_memstream(&msg, &len);
        int rc = CKHandOverRequestFromCmdLine(&cmd, &req, err);
        fclose(err);
        std::string said(msg, len);
        free(msg);
        EXPECT_EQ(rc, c.exitStatus);
        if (rc != 0) {
            EXPECT_NE(said.find("callisk: --call:"), std::string::npos) << said;
            continue;
        }
        EXPECT_EQ(req.kind, c.kind);
        EXPECT_EQ(req.refusal, c.refusal);
        EXPECT_STREQ(req.text, c.text);
        /* A refused link is said on stderr as well as where the user looks. */
        EXPECT_EQ(said.find("link refused") != std::string::npos, c.kind == CK_HANDOVER_REFUSED)
            << said;
    }
}
