/*
 * Builds HTML for the web server in two ways: as strings, for the greeting list and the short
 * error pages, and as a file in the web root, for the fault log. The log view runs from LogView,
 * which gathers the form's options, to write_log_page, which fills a template and has
 * Http_Reset_Log append the log, and back to LogView, which opens the finished file for the slot.
 * Templates pass through the one global buffer HttpTempFileBuf, which each load overwrites. The
 * greeting list names its checkboxes so that sg_del_process can find the set and number of each
 * checked greeting.
 */
#include "web/generated_pages.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "sys/fault_log.h"
#include "sys/vm_file.h"
#include "vsf/message_store.h"
#include "web/greeting_store.h"
#include "web/http_server.h"
#include "web/web_trace.h"

char HttpTempFileBuf[kHttpTempFileSize];

namespace {

constexpr char kWebRoot[] = "/home/http";
constexpr char kFaultLogFile[] = "/fault_log.txt";
constexpr char kLogClosing[] = "</form></font></body></html>";
constexpr int kLogLineMax = 255;
// A piece of 255 characters plus its "<BR>" is 259 long, just under this margin.
constexpr int kLogFlushMargin = 260;

constexpr char kErrorHead[] =
    "<HTML><HEAD><LINK rel=stylesheet href=\"style.css\" type=\"text/css\"><TITLE></TITLE></HEAD><BODY>";
constexpr char kErrorTail[] = "</TR></TD></TABLE></BODY></HTML>";
// Opens a table, cell, paragraph, font and strong element. The texts appended to it close the last
// three, and kErrorTail closes the table, so a body built on this line belongs inside error_page.
constexpr char kRedLine[] = "<TABLE align=center><TR><TD align=middle valign=center><P><FONT color=red size=2><BR><BR><strong>";

std::string error_page(const std::string& body) { return kErrorHead + body + kErrorTail; }

int set_page(HttpSocket* slot, const std::string& page) {
    http_send_raw_page(slot, page);
    return static_cast<int>(page.size());
}

std::string wrong_name_body() { return std::string(kRedLine) + "Wrong File Name!!</strong></FONT></P>"; }

// A short write counts as failure; an empty string succeeds without a write.
bool write_all(int fd, const std::string& s) {
    return s.empty() || VmFileWrite(fd, static_cast<int>(s.size()), s.data()) == static_cast<int>(s.size());
}

// Writes text to fd through the 2,048-byte workspace, emptying it first when one more line
// might not fit.
struct LogWriter {
    // Borrowed workspace; it must hold kHttpTempFileSize bytes, since add() fills it up to that
    // limit. The owner must call flush() at the end, as nothing else writes out the last held
    // text.
    char* buf;
    int fd;
    std::size_t held = 0;
    void add(const std::string& text) {
        // With 1,500 bytes held, a text of 288 reaches 1500 + 288 + 260 = 2048 and forces a flush
        // first.
        if (held + text.size() + kLogFlushMargin >= static_cast<std::size_t>(kHttpTempFileSize)) flush();
        // A text of 1,788 bytes or more bypasses the workspace. The flush above has already
        // emptied it, so the order in the file is kept.
        if (text.size() + kLogFlushMargin >= static_cast<std::size_t>(kHttpTempFileSize)) {
            write_all(fd, text);
            return;
        }
        std::memcpy(buf + held, text.data(), text.size());
        held += text.size();
    }
    void flush() {
        if (held) VmFileWrite(fd, static_cast<int>(held), buf);
        held = 0;
    }
};

// The lines of a record: each ends with a line feed, a carriage return (or two) follow.
void add_record_lines(LogWriter& w, const char* text) {
    // The tag goes after the line feed: "a\n\rb" is written as "a\n<BR>" and "b<BR>". Carriage
    // returns after a line feed are dropped, so they make no empty lines of their own.
    const char* p = text;
    while (*p != '\0') {
        const char* nl = std::strchr(p, '\n');
        const char* end = nl ? nl + 1 : p + std::strlen(p);
        w.add(std::string(p, end) + "<BR>");
        p = end;
        while (*p == '\r') ++p;
    }
}

// Null and empty text are refused, and so are signs and blanks.
bool is_decimal(const char* s) {
    if (s == nullptr || *s == '\0') return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

}  // namespace

int _HttpLoadFile(const char* name) {
    // Clearing the whole buffer first provides the terminator: a file of at most 2,047 bytes
    // leaves at least one zero behind it.
    std::memset(HttpTempFileBuf, 0, sizeof HttpTempFileBuf);
    const std::string path = std::string(kWebRoot) + "/" + name;
    const int fd = VmFileOpen(path.c_str(), O_RDONLY);
    if (fd < 0) {
        web_trace("wad file open error = [%s]\r\n", path.c_str());
        return 0;
    }
    int ok = 0;
    const long size = VmFileSeek(fd, 0, SEEK_END);
    // A failed seek gives a negative size and takes this branch too, so the read below gets a
    // length that fits the buffer.
    if (size < 0 || size >= kHttpTempFileSize) {
        web_trace("wad file size too big error = [%s]\r\n", path.c_str());
    } else if (VmFileSeek(fd, 0, SEEK_SET) != 0 || VmFileRead(fd, static_cast<int>(size), HttpTempFileBuf) != size) {
        web_trace("wad file read size error = [%s]\r\n", path.c_str());
        // A failed read may have left part of the file here; clearing it means a caller finds an
        // empty text, not half a template.
        std::memset(HttpTempFileBuf, 0, sizeof HttpTempFileBuf);
    } else {
        web_trace("wad file read success = [%s]\r\n", path.c_str());
        ok = 1;
    }
    VmFileClose(fd);
    return ok;
}

std::string make_sg_file_list() {
    std::string page;
    page.reserve(kGreetingListInitial);
    page += "<HTML><HEAD><LINK rel=stylesheet href=\"style.css\" type=\"text/css\"><TITLE></TITLE>";
    page += "<SCRIPT LANGUAGE=javascript>\r\n<!-- \r\nfunction DeleteSG()\r\n{\r\ndelconfirm = confirm(\"Delete "
            "Files?\")\r\nif(delconfirm == true)\r\n{\r\ndocument.SGFILE.submit();\r\n}\r\n}\r\n//-->\r\n</SCRIPT>\r\n"
            "</HEAD>\r\n<BODY>";
    // The hidden SGDELLIST field comes before the checkboxes in the form; sg_del_process starts at
    // the second pair and so passes over the first.
    page += "<FORM name=SGFILE method=post><input type=\"hidden\" name=\"SGDELLIST\" value=0><BR><P "
            "align=center><FONT size=2><strong>Press message for download / Check messages and press [Delete] "
            "button</strong></FONT></P><TABLE><TR valign=top>";
    bool any = false;
    char row[512];
    for (int t = 1; t <= kGreetingSets; ++t) {
        std::snprintf(row, sizeof row, "<TD align=center><BR><BR><strong>[Type #%d]</strong><BR><BR><TABLE>", t);
        page += row;
        bool in_set = false;
        for (int n = 1; n <= kGreetingsPerSet; ++n) {
            // A greeting is listed when its file can be opened, so the list follows the files
            // present at the time of the call. The descriptor is closed at once; only the success
            // of the open matters.
            const int fd = VmFileOpen(greeting_path(t, n).c_str(), O_RDONLY);
            if (fd < 0) continue;
            VmFileClose(fd);
            char link[16], text[16];
            std::snprintf(link, sizeof link, "%d_%d", t, n);
            std::snprintf(text, sizeof text, "%d.wav", n);
            // Greeting 5 of set 2 becomes checkbox SGLIST2 with value 5 and a link to "2_5.wav",
            // shown as "5.wav". sg_del_process takes the set from the field name and the number
            // from the value.
            std::snprintf(row, sizeof row,
                          "<TR><TD width=80 align=right><input type=\"checkbox\" name=SGLIST%d value=%d></TD><TD "
                          "width=120 align=left><A href=\"%s.wav\">%s</A></TD></TR>",
                          t, n, link, text);
            page += row;
            in_set = any = true;
        }
        if (!in_set) page += "<TR><TD width=200 align=center>NO SYSTEM GREETINGS</TD></TR>";
        page += "</TABLE></TD><TD></TD><TD></TD><TD></TD>";
    }
    // The Delete button appears only when at least one set has a greeting.
    if (any)
        page += "<TD><TABLE><TR></TR><TR><TD  height=100><INPUT type=\"button\" value=\" Delete \" onclick=\"return "
                "DeleteSG()\"></TD></TR></TABLE></TD></TR></TABLE></FORM></BODY></HTML>";
    else
        page += "</TR></TABLE></BODY></HTML>";
    return page;
}

bool format_log_template(const char* tmpl, int count, const char* s1, const char* s2, const char* s3,
                         std::string* out) {
    out->clear();
    const char* strings[] = {s1, s2, s3};
    // The counter only moves forward, which enforces the order: a "%s" before the "%d", a second
    // "%d" or a fourth "%s" falls to the refusing branch.
    int next = 0;  // 0: "%d" expected, 1..3: the strings
    for (const char* p = tmpl; *p != '\0'; ++p) {
        if (*p != '%') {
            out->push_back(*p);
            continue;
        }
        // For a percent sign at the very end this is the terminator, which matches no case and
        // refuses the template, so the scan never steps past the end.
        const char c = p[1];
        if (c == '%') {
            out->push_back('%');
        } else if (c == 'd' && next == 0) {
            *out += std::to_string(count);
            ++next;
        } else if (c == 's' && next >= 1 && next <= 3) {
            *out += strings[next - 1] ? strings[next - 1] : "";
            ++next;
        } else {
            out->clear();
            return false;
        }
        ++p;
    }
    // Reached with fewer than four conversions, for example "%d %s", which stops at 2. The partly
    // filled text is dropped so that a refused template gives no output.
    if (next != 4) {
        out->clear();
        return false;
    }
    return true;
}

void Http_Reset_Log(char* buffer, int options, int fd) {
    web_trace("Http_Reset_Log = [fd=%d, opt=%x]\r\n", fd, options);
    LogWriter w{buffer, fd};
    // The dump option takes the log from a file and returns before the record calls, so the
    // last-record and stack options have no effect with it.
    if (options & kLogOptFileDump) {
        const int in = VmFileOpen(kFaultLogFile, O_RDONLY);
        if (in < 0) {
            w.add("No S/W fault log<BR>");
        } else {
            std::string text;
            char chunk[512];
            for (int n; (n = VmFileRead(in, sizeof chunk, chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
            // Lines of at most 255 characters; a longer one continues on the next.
            for (std::size_t at = 0; at < text.size();) {
                // The end is always past the start, so the loop advances even on an empty line. A
                // line of 600 characters without a line feed becomes pieces of 255, 255 and 90.
                std::size_t end = text.find('\n', at);
                end = end == std::string::npos ? text.size() : end + 1;
                end = std::min(end, at + kLogLineMax);
                w.add(text.substr(at, end - at) + "<BR>");
                at = end;
            }
            VmFileClose(in);
        }
        w.flush();
        return;
    }
    const int count = getfaultlog(-1, 0, nullptr, 0, 0);
    const int size = getfaultlog(-2, 0, nullptr, 0, 0);
    web_trace("Http_Reset_Log : size[%d]\r\n", size);
    if (count > 0 && size > 0) {
        // One byte more than the reported size, all zero at first, because add_record_lines reads
        // up to a terminator.
        std::vector<char> record(static_cast<std::size_t>(size) + 1, '\0');
        // With 12 records the last-record option starts at 11, so only "index(12)" is written; the
        // shown index counts from 1. A record that cannot be read is skipped without ending the
        // list.
        const int first = (options & kLogOptLast) ? count - 1 : 0;
        for (int i = first; i < count; ++i) {
            if (getfaultlog(i, 1, record.data(), (options & kLogOptStack) ? 1 : 0, record.size()) < 0) continue;
            w.add("index(" + std::to_string(i + 1) + ")<BR>");
            w.add(std::string(60, '*') + "<BR>");
            add_record_lines(w, record.data());
        }
    }
    w.flush();
}

bool write_log_page(const int* options, int with_log) {
    const int opt = options ? *options : 0;
    const int records = getfaultlog(-1, 0, nullptr, 0, 0);
    if (!_HttpLoadFile(kLogTemplate)) return false;
    std::string head;
    // The template is filled before the old page is removed, so a refused template leaves the
    // previous page in place. A negative record count is shown as 0.
    if (!format_log_template(HttpTempFileBuf, records > 0 ? records : 0, (opt & kLogOptFileDump) ? "checked" : "",
                             (opt & kLogOptLast) ? "checked" : "", (opt & kLogOptStack) ? "checked" : "", &head)) {
        web_trace("log template refused: a conversion other than %%d and three %%s\r\n");
        return false;
    }
    const std::string path = std::string(kWebRoot) + "/" + kLogViewFile;
    // The open below does not truncate; without this removal a shorter log would be followed by
    // the tail of the previous page.
    web_trace("remove file[%d]\r\n", VmFileRemove(path.c_str()));
    const int fd = VmFileOpen(path.c_str(), O_RDWR | O_CREAT);
    web_trace("merge file open[%d]\r\n", fd);
    if (fd < 0) return false;
    bool ok = write_all(fd, head);
    if (with_log) {
        char work[kHttpTempFileSize];
        // The head is already in the file, and Http_Reset_Log flushes its workspace before it
        // returns, so the log lands between the head and the closing tags.
        Http_Reset_Log(work, opt, fd);
    }
    ok = ok && write_all(fd, kLogClosing);
    web_trace("close file[%d]\r\n", fd);
    VmFileClose(fd);
    return ok;
}

int LogView(HttpSocket* slot, PostVars* vars) {
    int options = 0;
    // The first pair is not examined; the options are looked for from the second on. An option
    // counts by its field name alone, whatever its value.
    for (int i = 1; i < vars->count; ++i) {
        const char* name = vars->pairs[i].name;
        if (std::strcmp(name, "FILEDUMP_OPT") == 0) options |= kLogOptFileDump;
        else if (std::strcmp(name, "LAST_OPT") == 0) options |= kLogOptLast;
        else if (std::strcmp(name, "STACK_OPT") == 0) options |= kLogOptStack;
        else if (std::strcmp(name, "LOG_CLEAR") == 0) getfaultlog(-3, 0, nullptr, 0, 0);
    }
    if (!write_log_page(&options, 1)) {
        web_trace("reset log html file Read fail \r\n");
        // When the page cannot be built, the browser is sent to the bare template and no file is
        // opened.
        std::snprintf(vars->redirect, sizeof vars->redirect, "%s", kLogTemplate);
        return 0;
    }
    const std::string path = std::string(kWebRoot) + "/" + kLogViewFile;
    // The descriptor stays open in the slot for the page to be sent from; it is not closed here.
    // The return value tells the caller that the page is ready.
    slot->iFileFd = VmFileOpen(path.c_str(), O_RDONLY);
    return slot->iFileFd > 0 ? kPostPagePrepared : 0;
}

int sg_del_process(HttpSocket*, PostVars* vars) {
    std::set<int> touched;
    for (int i = 1; i < vars->count; ++i) {
        const char* name = vars->pairs[i].name;
        const char* value = vars->pairs[i].value;
        // The field name must be exactly SGLIST1, SGLIST2 or SGLIST3; more sets in the list would
        // need this range widened.
        if (std::strncmp(name, "SGLIST", 6) != 0 || name[6] < '1' || name[6] > '3' || name[7] != '\0') continue;
        const int set = name[6] - '0';
        web_trace("SGLIST%d - %s\r\n", set, value);
        // The value becomes part of a file name, so only plain digits pass: "5" leads to "5.sys",
        // while text with a slash or dot is ignored.
        if (!is_decimal(value)) continue;
        if (VmFileRemove(vsf::greeting_file_path(set, std::string(value) + ".sys").c_str()) == 0) touched.insert(set);
    }
    // Runs after all removals and once for each set that lost a file, however many greetings were
    // checked in it.
    for (int set : touched) check_sg_lang_type(set);
    std::snprintf(vars->redirect, sizeof vars->redirect, "%s", "sg_ind_down.htm");
    return 0;
}

int make_upload_fail_msg(HttpSocket* slot) {
    return set_page(slot,
                    "<HTML><HEAD><LINK rel=stylesheet href=\"style.css\" type=\"text/css\"><TITLE>Upload "
                    "Fail</TITLE></HEAD><BODY><TABLE align=center><TR><TD align=middle valign=center><FONT color=red "
                    "size=4><BR><BR><strong>File Upload Fail !!</strong></FONT></TD></TR></TABLE></BODY></HTML>");
}

int make_pt_sg_up_filename_fail(HttpSocket* slot) { return set_page(slot, error_page(wrong_name_body())); }

int make_ind_pt_up_filename_fail(HttpSocket* slot) {
    // The range text is a second paragraph within the same table cell, before error_page closes
    // the table.
    return set_page(slot, error_page(wrong_name_body() +
                                     "<P><FONT color=blue size=2><strong> (Valid Range : 1-255) </P><BR>"));
}

int make_ind_sg_up_filename_fail(HttpSocket* slot) {
    return set_page(slot, error_page(wrong_name_body() +
                                     "<P><FONT color=blue size=2><strong> (Valid Range : 1-72) </P><BR>"));
}

int make_mem_fail_msg(HttpSocket* slot) {
    return set_page(slot, error_page(std::string(kRedLine) + "Not Enough Space!!</strong></FONT></P>"));
}

int make_wrong_filfmt_msg(HttpSocket* slot) {
    return set_page(slot, error_page(std::string(kRedLine) +
                                     "Invalid File Format!!</strong></FONT></P><P><FONT color=red size=2><strong> "
                                     "(Valid File Format : G.711 A-law wave file) </P><BR>"));
}

std::string make_sg_merge_err(const char* name, int code) {
    char body[256];
    if (code == 2) {
        // Stays 0 when the name is none of the three packs.
        int set = 0;
        if (std::strcmp(name, "SGTYPE1.rom") == 0) set = 1;
        else if (std::strcmp(name, "SGTYPE2.rom") == 0) set = 2;
        else if (std::strcmp(name, "SGTYPE3.rom") == 0) set = 3;
        std::snprintf(body, sizeof body, "%sTYPE %d] No System Greetings!! </strong></FONT></P>", kRedLine, set);
    } else if (code == 3) {
        std::snprintf(body, sizeof body, "%sNot Enough Space!! </strong></FONT></P>", kRedLine);
    } else {
        std::snprintf(body, sizeof body, "%sFile Download Fail!! </strong></FONT></P>", kRedLine);
    }
    return error_page(body);
}
