// The delivery orders of the call server as the dispatcher hands them on: the upload order
// 170 (with the station's file list read from the store), the mail order 173 and the sender
// change 174, on a scratch board with a few stored messages, each accepted order taken as far
// as its thread would before any socket (the mail's texts and attachment files, the upload's
// message files); and a stored message file whose bytes are the payload, read as the mail,
// upload and USB backup read it. Input: handler selector, channel, declared payload
// length (2 bytes), then the payload (exact size, so a read past it is caught). The slots are
// reset after each run: no upload or mail thread runs, so nothing connects anywhere.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/board_control.h"
#include "app/extensions.h"
#include "app/registration.h"
#include "delivery/ftp_upload.h"
#include "delivery/mail_body.h"
#include "delivery/mail_slots.h"
#include "delivery/upload_slots.h"
#include "delivery/usb_backup.h"
#include "platform/provision.h"
#include "platform/root.h"
#include "sys/vm_file.h"
#include "vsf/channel_record.h"
#include "vsf/message_header.h"
#include "tests/fuzz/fuzz_board.h"

namespace {

bool setup() {
    using fuzz_board::message;
    using fuzz_board::write_file;
    fuzz_board::scratch_root();
    app::set_sleeper([](unsigned) {});
    g_oboard_type = 1;
    delivery::MailHooks hooks;
    hooks.send_event = [](int, std::uint8_t, std::span<const std::uint8_t>) {};
    hooks.voice_channel_mode = [](int) { return 0; };
    delivery::install_mail_hooks(hooks);
    write_file("/mnt/nand21/1.usr", message("201", "/mnt/nand21/1.pre"));
    write_file("/mnt/nand21/1.pre", std::vector<std::uint8_t>(160, 0xD5));
    write_file("/mnt/nand22/2.usr", message("201", "empty"));
    write_file("/mnt/nand31/3.usr", message("0202", "empty"));
    write_file("/mnt/nand32/4.usr", {1, 2, 3});  // shorter than its header
    write_file("/mnt/nand1/stg/1_21.sys", std::vector<std::uint8_t>(160, 0xD5));
    SUms_Reset_All();
    Initialize_SpBackup_FtpCli();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool once = setup();
    (void)once;
    if (size < 4) return 0;
    const int which = data[0] % 4;
    static const std::uint8_t codes[4] = {170, 173, 174, 48};
    // The command from its code byte, exact size.
    std::vector<std::uint8_t> command(data + 1, data + size);
    command[0] = codes[which];
    const std::uint16_t declared = static_cast<std::uint16_t>(command[1] << 8 | command[2]);
    app::Command c;
    c.channel = static_cast<int>(data[1] % 10) - 1;
    c.command = command;
    c.payload = std::span<const std::uint8_t>(command).subspan(3);
    c.length = static_cast<std::uint16_t>(std::min<std::size_t>(declared, c.payload.size()));
    c.slot = data[2];

    switch (which) {
        case 0: kolb_send_msg_to_vp(c); break;
        case 1: kolb_ums_send_msg(c); break;
        case 2: kolb_ums_change_sender_addr(c); break;
        default: {
            // The payload as the stored message 5; an order for it by mail and by upload.
            fuzz_board::write_file("/mnt/nand21/5.usr", c.payload.data(), c.payload.size());
            delivery::SUms_Chan[0].msg_no = 5;
            delivery::SUms_Chan[0].state.store(delivery::SUMS_READY);
            delivery::gsFTPCliSock[0].file_count = kolb_get_usr_file_list(0, "201");
            delivery::gsFTPCliSock[0].cstate.store(delivery::FTPCLI_C_CONNECT);
            const int fd = VmFileOpen("/mnt/nand21/5.usr", O_RDONLY);
            if (fd >= 0) {
                std::string path;
                if (make_DirnFile(fd, &path) && path.rfind("/mnt/usb/", 0) != 0) std::abort();
                VmFileClose(fd);
            }
            break;
        }
    }
    // What the mail thread does with a ready order before it connects: the texts, then the
    // attachment's files.
    for (int slot = 0; slot < delivery::kMailSlots; ++slot) {
        delivery::SUmsChanRec& s = delivery::SUms_Chan[slot];
        if (s.state.load() != delivery::SUMS_READY) continue;
        (void)delivery::mail_header_text(s, app::mail_sender());
        (void)delivery::sub_mail_header_text(s, delivery::g_site_name);
        if (delivery::open_attachment(slot)) {
            if (s.msg_fd >= 0) VmFileClose(s.msg_fd);
            if (s.pre_fd >= 0) VmFileClose(s.pre_fd);
            s.msg_fd = s.pre_fd = -1;
        }
    }
    // And the upload thread with an ordered slot: each listed file opened for sending.
    for (int slot = 0; slot < delivery::kUploadSlots; ++slot) {
        delivery::FtpCliSock& s = delivery::gsFTPCliSock[slot];
        if (s.cstate.load() != delivery::FTPCLI_C_CONNECT) continue;
        for (s.file_index = 0; s.file_index < s.file_count; ++s.file_index) DataFileCheck(slot);
    }
    SUms_Reset_All();
    Initialize_SpBackup_FtpCli();
    return 0;
}
