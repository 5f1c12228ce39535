/*
 * Feeds hand-built payloads to the handlers kolb_ums_send_msg and kolb_ums_change_sender_addr and
 * checks what they leave in SUms_Chan, the sender setting and the trace. An accepted order turns a
 * slot from SUMS_IDLE to SUMS_READY; nothing is mailed, because no test here steps the mail cycle.
 * Orders take the lowest idle slot, so the table tests call SUms_Reset_All before each case, and
 * those on slots then read slot 0. The last test checks the 10 ms time base on its own, with a
 * clock stepped by hand.
 */
#include "delivery/mail_slots.h"

#include "delivery/mail_fixture.h"

namespace {

using namespace mail_test;
using delivery::SUMS_IDLE;
using delivery::SUMS_READY;
using delivery::SUms_Chan;

class MailOrder : public MailFixture {};

TEST_F(MailOrder, ElementsAsTheSlotKeepsThem) {
    // An element is a type byte, a length byte and the value. The elements are joined back to back
    // into one run of bytes, which order() takes as its last argument.
    const Bytes extra = [] {
        Bytes e;
        for (const Bytes& x : {ie(1, Bytes{0x00, 0xC9, 0x2A, 0x10, 0x00, 0x00}), ie(2, Bytes{0, 0, 0x1B, 0x00, 0, 0}),
                               ie(3, std::string("12345")), ie(51, std::string(30, 'n')), ie(50, Bytes{0, 'x'}),
                               ie(11, Bytes{5, 3, 11, 6}), ie(12, Bytes{14, 3, 9}), ie(23, Bytes{0, 9, 30}),
                               ie(20, Bytes{1}), ie(26, Bytes{1}), ie(48, std::string(30, 's')),
                               ie(10, Bytes{16})})
            e.insert(e.end(), x.begin(), x.end());
        return e;
    }();
    command(kolb_ums_send_msg, order(15, 2525, "who@example.test", extra), 3);
    ASSERT_EQ(state(0), SUMS_READY);
    const auto& s = SUms_Chan[0];
    EXPECT_EQ(s.msg_no, 15);
    // The channel is the third argument of command() and not part of the payload.
    EXPECT_EQ(s.channel, 3);
    // Elements 1 and 2 hold a 16-bit physical number and then a 32-bit logical one, high byte
    // first: 00 C9 gives 201 and 2A 10 00 00 gives 0x2A100000.
    EXPECT_EQ(s.callee_phys, 201);
    EXPECT_EQ(s.callee_logical, 0x2A100000u);
    EXPECT_EQ(s.caller_logical, 0x1B000000u);
    EXPECT_STREQ(s.caller_number, "1234") << "a value without NUL loses its last byte";
    // Names are cut to 24 characters before the brackets go on, so 30 times 'n' ends as 26
    // characters. Element 50 starts with a NUL, which makes an empty name that still gets its
    // brackets.
    EXPECT_EQ(std::string(s.callee_name), "(" + std::string(24, 'n') + ")");
    EXPECT_STREQ(s.caller_name, "()");
    EXPECT_EQ(s.day, 5);
    EXPECT_EQ(s.month, 3);
    EXPECT_EQ(s.year, 11);
    EXPECT_EQ(s.week, 6);
    EXPECT_EQ(s.hour, 14);
    // The first byte of element 23 chooses the sign, here 0 for minus; the other two become
    // two-digit texts, so 9 reads "09".
    EXPECT_STREQ(s.utc_sign, "-");
    EXPECT_STREQ(s.utc_hours, "09");
    EXPECT_STREQ(s.utc_minutes, "30");
    EXPECT_EQ(s.delete_flag, 1);
    EXPECT_STREQ(s.system_name, "Quarn-JW100");
    // The site name goes to a global and not into the slot, cut to 24 of its 30 characters.
    EXPECT_EQ(std::string(delivery::g_site_name), std::string(24, 's'));
    EXPECT_EQ(ntohs(s.server.sin_port), 2525);
    EXPECT_EQ(ntohl(s.server.sin_addr.s_addr), 0x7F000001u);
}

TEST_F(MailOrder, DefaultsOfAnOrderWithoutTheOptionalElements) {
    command(kolb_ums_send_msg, order(7, 0, "ab"));
    ASSERT_EQ(state(0), SUMS_READY) << "a recipient of 2 characters is enough";
    const auto& s = SUms_Chan[0];
    // Port 0 falls back to 25, the standard SMTP port.
    EXPECT_EQ(ntohs(s.server.sin_port), 25);
    EXPECT_EQ(s.day, 1);
    EXPECT_EQ(s.month, 6);
    EXPECT_EQ(s.year, 6);
    EXPECT_EQ(s.week, 4);
    EXPECT_EQ(s.hour, 1);
    EXPECT_EQ(s.min, 6);
    EXPECT_EQ(s.sec, 6);
    EXPECT_STREQ(s.utc_sign, "+");
    EXPECT_STREQ(s.utc_hours, "00");
    EXPECT_STREQ(s.utc_minutes, "00");
    EXPECT_EQ(s.attach, 1);
    EXPECT_EQ(s.delete_flag, 0);
    EXPECT_STREQ(s.system_name, "Quarn-JW");
    // Without its element the name stays empty and has no brackets, unlike the "()" of an element
    // that is present but holds no text.
    EXPECT_STREQ(s.callee_name, "");
    EXPECT_STREQ(s.auth_user, "");
}

TEST_F(MailOrder, ValuesThatShapeTheSlot) {
    struct Case {
        const char* name;
        Bytes extra;
        std::function<void(const delivery::SUmsChanRec&)> check;
    };
    // Texts are cut to their field: 60 sevens leave 25, 40 times 'q' leave 32. Models 16 and 17
    // have a system name of their own, while 3 gets the default one; a given system name wins over
    // the model, even an empty one. Offset hours keep their last two digits, so 123 reads "23",
    // and minutes are padded, so 7 reads "07".
    const Case cases[] = {
        {"caller number with its NUL keeps all digits", ie(3, Bytes{'1', '2', '3', '4', '5', 0}),
         [](const auto& s) { EXPECT_STREQ(s.caller_number, "12345"); }},
        {"caller number is cut to its field", ie(3, std::string(60, '7') + '\0'),
         [](const auto& s) { EXPECT_EQ(std::string(s.caller_number), std::string(25, '7')); }},
        {"no attach leaves the delete flag 0", [] { Bytes e = ie(20, Bytes{0}); Bytes d = ie(26, Bytes{1}); e.insert(e.end(), d.begin(), d.end()); return e; }(),
         [](const auto& s) { EXPECT_EQ(s.delete_flag, 0); EXPECT_EQ(s.attach, 0); }},
        {"model 17", ie(10, Bytes{17}), [](const auto& s) { EXPECT_STREQ(s.system_name, "Quarn-JW300"); }},
        {"model 3", ie(10, Bytes{3}), [](const auto& s) { EXPECT_STREQ(s.system_name, "Quarn-JW"); }},
        {"system name beats the model", [] { Bytes e = ie(49, std::string(40, 'q')); Bytes d = ie(10, Bytes{16}); e.insert(e.end(), d.begin(), d.end()); return e; }(),
         [](const auto& s) { EXPECT_EQ(std::string(s.system_name), std::string(32, 'q')); }},
        {"empty system name", ie(49, Bytes{}), [](const auto& s) { EXPECT_STREQ(s.system_name, ""); }},
        {"auth texts cut to 20", [] { Bytes e = ie(18, std::string(30, 'u')); Bytes d = ie(19, std::string("pw")); e.insert(e.end(), d.begin(), d.end()); return e; }(),
         [](const auto& s) { EXPECT_EQ(std::string(s.auth_user), std::string(20, 'u')); EXPECT_STREQ(s.auth_password, "pw"); }},
        {"control bytes leave the names", ie(51, std::string("Bo\r\nb")), [](const auto& s) { EXPECT_STREQ(s.callee_name, "(Bob)"); }},
        {"offset hours above 99 keep two digits", ie(23, Bytes{1, 123, 7}),
         [](const auto& s) { EXPECT_STREQ(s.utc_hours, "23"); EXPECT_STREQ(s.utc_minutes, "07"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SUms_Reset_All();
        command(kolb_ums_send_msg, order(9, 25, "to@x.test", c.extra));
        ASSERT_EQ(state(0), SUMS_READY);
        c.check(SUms_Chan[0]);
    }
}

TEST_F(MailOrder, OrdersThatAreDropped) {
    struct Case {
        const char* name;
        Bytes payload;
    };
    // The three leading bytes end with the message number, here 5, and elements start at offset 3.
    // The recipient has no NUL and so loses its last letter, but what is left is long enough: the
    // missing server alone causes the drop.
    Bytes no_server{0, 0, 5};
    const Bytes to = ie(9, std::string("to@x.test"));
    no_server.insert(no_server.end(), to.begin(), to.end());
    // A recipient needs 2 characters after the NUL rule: "ab" without a NUL shrinks to "a" and is
    // dropped, though "ab" with one is accepted. Cutting 4 bytes off the order for "x" removes its
    // whole recipient element: type, length, 'x' and NUL.
    const Case cases[] = {
        {"recipient of 1 character", order(5, 25, "a")},
        {"recipient with angle brackets", order(5, 25, "a@b.test> RCPT TO:<c@d.test")},
        {"no recipient", [] { Bytes p = order(5, 25, "x"); return Bytes(p.begin(), p.end() - 4); }()},
        {"recipient of 2 without NUL", [] {
             Bytes p{0, 0, 5};
             for (const Bytes& e : {ie(8, Bytes{127, 0, 0, 1}), ie(9, std::string("ab"))}) p.insert(p.end(), e.begin(), e.end());
             return p;
         }()},
        {"no server address", no_server},
        {"payload too short for a message number", Bytes{0, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SUms_Reset_All();
        command(kolb_ums_send_msg, c.payload);
        EXPECT_EQ(state(0), SUMS_IDLE);
    }
}

TEST_F(MailOrder, ControlBytesInTheRecipientCannotAddACommand) {
    command(kolb_ums_send_msg, order(5, 25, "a@b.test\r\nRSET"));
    ASSERT_EQ(state(0), SUMS_READY);
    // CR and LF are taken out and the rest is joined, so the text stays a single address on one
    // RCPT line instead of starting a line of its own.
    EXPECT_STREQ(SUms_Chan[0].recipient, "a@b.testRSET");
}

TEST_F(MailOrder, ServerOffTheLanWithoutARouterFreesTheSlot) {
    Bytes p = order(5, 25, "to@x.test");
    // Offset 5 is the first address byte: three leading bytes, then type and length of the server
    // element.
    p[5] = 10;  // the server becomes 10.0.0.1
    command(kolb_ums_send_msg, p);
    EXPECT_EQ(state(0), SUMS_IDLE);
    EXPECT_NE(log().find("UMS routing Failed!! : no router[0x7f000001]->[0xa000001]"), std::string::npos) << log();
    g_router_ip = htonl(0x7F0000FE);
    command(kolb_ums_send_msg, p);
    EXPECT_EQ(state(0), SUMS_READY);
}

TEST_F(MailOrder, SeventeenthOrderIsDroppedAndTheSixteenStayAsTheyWere) {
    // Slots fill from 0 upwards, so slot i holds message 100 + i. The numbers differ, which lets
    // the loop after the extra order notice an overwritten slot.
    for (int i = 0; i < delivery::kMailSlots; ++i) command(kolb_ums_send_msg, order(static_cast<std::uint16_t>(100 + i), 25, "to@x.test"));
    for (int i = 0; i < delivery::kMailSlots; ++i) ASSERT_EQ(SUms_Chan[i].msg_no, 100 + i);
    log();
    command(kolb_ums_send_msg, order(999, 25, "other@x.test"));
    for (int i = 0; i < delivery::kMailSlots; ++i) {
        EXPECT_EQ(state(i), SUMS_READY);
        EXPECT_EQ(SUms_Chan[i].msg_no, 100 + i);
        EXPECT_STREQ(SUms_Chan[i].recipient, "to@x.test");
    }
    EXPECT_NE(log().find("Find Idle Place : -1 \r\n"), std::string::npos);
    EXPECT_EQ(ums_slot_state(3), static_cast<int>(SUMS_READY)) << "the busy test sees the slot";
}

TEST_F(MailOrder, SenderRuleOfBothCommands) {
    struct Case {
        const char* name;
        void (*handler)(const app::Command&);
        Bytes payload;
        std::uint16_t nation;
        const char* address;
        const char* domain;
    };
    // Element 52 sets the sender as a side effect of a mail order; command 174 does the same with
    // element 17.
    Bytes with173 = order(5, 25, "to@x.test", ie(52, std::string("vm@corp.example")));
    const Case cases[] = {
        {"174 with an address", kolb_ums_change_sender_addr, ie(17, std::string("me@here.test")), 0x1FFF, "me@here.test", "here.test"},
        {"174 ending the payload is found", kolb_ums_change_sender_addr, Bytes{0x11, 3, 'a', '@', 'b'}, 0x1FFF, "a@b", "b"},
        {"174 without @", kolb_ums_change_sender_addr, ie(17, std::string("nobody")), 0x1FFF, app::kDefaultSenderAmerica, "vmboard-us.local"},
        {"174 without @, other nation", kolb_ums_change_sender_addr, ie(17, std::string("nobody")), 82, app::kDefaultSender, "vmboard.local"},
        {"174 without the element", kolb_ums_change_sender_addr, Bytes{}, 82, app::kDefaultSender, "vmboard.local"},
        {"174 starting with NUL", kolb_ums_change_sender_addr, ie(17, Bytes{0, 'a', '@', 'b'}), 0x1FFF, app::kDefaultSenderAmerica, "vmboard-us.local"},
        {"174 with angle brackets", kolb_ums_change_sender_addr, ie(17, std::string("a@b>")), 0x1FFF, app::kDefaultSenderAmerica, "vmboard-us.local"},
        {"173's element 52", kolb_ums_send_msg, with173, 0x1FFF, "vm@corp.example", "corp.example"},
        {"173 without element 52", kolb_ums_send_msg, order(5, 25, "to@x.test"), 82, app::kDefaultSender, "vmboard.local"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SUms_Reset_All();
        // The nation has to be in place before the handler runs, since it decides which default
        // applies.
        g_nation = c.nation;
        command(c.handler, c.payload);
        const app::MailSender m = app::mail_sender();
        EXPECT_STREQ(m.address, c.address);
        EXPECT_STREQ(m.domain, c.domain);
    }
    // The trace is searched after the loop, so it still has to contain the line from the second
    // case.
    EXPECT_NE(log().find("changed : sender e-mail addr[a@b], domain_name[b]\r\n"), std::string::npos);
}

TEST(MailTimeBase, CountsTenMillisecondsOfTheSteppedClockAcrossTheWrap) {
    // Just below the 32-bit wrap of the 10 ms count.
    platform::use_manual_mono_clock((std::int64_t{0xFFFFFFFF} - 100) * 10000);
    std::uint32_t start = 0;
    set_current_time(&start);
    EXPECT_EQ(start, 0xFFFFFFFFu - 100);
    // 5000 ms are 500 units, which carry the count past the wrap from 0xFFFFFF9B to 399. The
    // unsigned difference is still 500, and a timeout needs more than the limit, so it takes one
    // further unit to reach 501.
    platform::advance_mono_clock_ms(5000);
    EXPECT_FALSE(check_timeout(start, 500)) << "exactly 500 units is not past";
    platform::advance_mono_clock_ms(10);
    EXPECT_TRUE(check_timeout(start, 500));
    // A null pointer has to be accepted without a write.
    set_current_time(nullptr);
    platform::use_real_mono_clock();
}

}  // namespace
