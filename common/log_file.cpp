#include "common/log_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/build_info.h"
#include "common/files.h"
#include "common/path.h"
#include "common/posix_shims.h"
#include "common/printf_format.h"
#include "common/task_queue.h"
#include "common/utf8_length.h"

struct nvlog {
    // Every write to the file runs as one task of this serial queue, so lines reach the
    // file in the order they were logged and callers never wait for the disk.
    std::unique_ptr<NV::async::queue> queue;
    // Packed hour, day, month and zone offset of the last line written. All ones at open,
    // which no real key equals, so the first line always gets an hour header. Touched only
    // by the queue's worker.
    uint64_t lastHourKey = ~uint64_t(0);
    int fd = -1;
    int threshold = kLogUser;
    int flags = 0;
    std::string path;
    std::string header;
    std::vector<std::string> prefixes;  // oldest first
};

namespace {

constexpr const char* kQueueLabel = "com.norvalesys.log";
constexpr int kQueuePriority = -254;
constexpr int kCopies = 4;  // copies 0..4 are kept beside the file

// One message on its way to the file.
struct QueuedLine {
    int level;
    nvlog* log;
    std::string text;
    int64_t seconds;
    long microseconds;
};

const char* tagFor(int level)
{
    switch (level) {
    case kLogCritical: return "[C]";
    case kLogError: return "[E]";
    case kLogWarning: return "[W]";
    case kLogInfo: return "[I]";
    case kLogUser: return "[U]";
    case kLogVerbose: return "[V]";
    case kLogDebug: return "[D]";
    default: return level >= kLogTrace ? "[T]" : nullptr;
    }
}

// Unsigned comparison: negative levels other than the header count as very large.
bool shouldWrite(int level, int threshold)
{
    return level == kLogHeader || static_cast<unsigned>(level) <= static_cast<unsigned>(threshold);
}

// The zone's standard offset in minutes east of UTC (daylight saving not applied).
// The zone is read once per process: every further tzset() looks at /etc/localtime again (a
// system call per log line), and localtime_r works from the zone read then anyway, so the
// hour and the offset of a line always come from the same zone. Whoever changes TZ calls
// tzset() itself, which both see.
long standardOffsetMinutes()
{
    static std::once_flag zoneRead;
    std::call_once(zoneRead, [] { tzset(); });
    return -static_cast<long>(timezone) / 60;
}

uint64_t hourKey(const struct tm& tm, long offsetMinutes)
{
    return (uint64_t(uint32_t(int32_t(offsetMinutes))) << 32) | (uint64_t(tm.tm_hour & 0xFF) << 16) |
           (uint64_t(tm.tm_mday & 0xFF) << 8) | uint64_t(tm.tm_mon & 0xFF);
}

void appendFormat(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendFormat(std::string& out, const char* format, ...)
{
    char piece[96];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    if (n > 0) out.append(piece, std::min<size_t>(size_t(n), sizeof piece - 1));
}

// Appends all of data, going on after a partial write; errors of the log file are not
// reported anywhere (there is nowhere to report them).
void writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = sys_write(fd, data, size);
        if (n <= 0) return;
        data += n;
        size -= size_t(n);
    }
}

void writeLine(const QueuedLine& line)
{
    nvlog* log = line.log;
    std::string bytes;
    try {
        bytes = nvlog_format_line(line.level, log->threshold, line.text, line.seconds,
                                  line.microseconds, &log->lastHourKey);
    } catch (const std::bad_alloc&) {
        return;  // the line is lost
    }
    if (!bytes.empty()) writeAll(log->fd, bytes.data(), bytes.size());
}

// The path with each pair of separators collapsed (a leading pair stays), made absolute
// against the current folder when it is relative: the form the copies are named after.
std::string absolutePath(const char* path)
{
    std::string collapsed(path, std::min<size_t>(2, strlen(path)));
    for (const char* p = path + collapsed.size(); *p; ++p) {
        if (*p == '/' && collapsed.size() > 2 && collapsed.back() == '/') continue;
        collapsed.push_back(*p);
    }
    if (!collapsed.empty() && collapsed[0] == '/') return collapsed;
    char* cwd = getcwd(nullptr, 0);
    if (!cwd) return collapsed;
    std::string result = cwd;
    free(cwd);
    if (result.back() != '/') result.push_back('/');
    result.append(collapsed);
    return result;
}

bool pathExists(const std::string& path)
{
    struct stat st;
    return u8_stat(path.c_str(), &st) == 0;
}

// Rotation moves and deletes files only. A log path that names a folder (an empty path,
// a path ending in "/") would otherwise have that folder renamed away.
// Only regular files are shifted or dropped: a log path naming a device or a pipe (a log
// sent to /dev/null) must never move or delete that node.
bool isRotatable(const std::string& path)
{
    struct stat st;
    return u8_stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

std::string nvlog_format_line(int level, int threshold, const std::string& text, int64_t seconds,
                              long microseconds, uint64_t* lastHourKey)
{
    std::string out;
    if (!shouldWrite(level, threshold) || text.empty()) return out;
    out.reserve(text.size() + 70);  // hour header, time stamp, tag and LF fit in 70

    struct tm tm;
    compat_localtime_r(&seconds, &tm);
    long offset = standardOffsetMinutes();

    uint64_t key = hourKey(tm, offset);
    if (key != *lastHourKey) {
        *lastHourKey = key;
        // The zone as a sign, two digits of hours and two of minutes: UTC+5:30 is "+0530",
        // UTC-5 "-0500", UTC-0:30 "-0030".
        appendFormat(out, "%d-%02d-%02d %02d:00:00 %c%02ld%02ld\n", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, offset < 0 ? '-' : '+', labs(offset) / 60, labs(offset) % 60);
    }
    // Milliseconds in three digits: ".093" is 93 ms (a reader of older logs takes ".93 " as
    // 93 ms too).
    appendFormat(out, ":%02d:%02d.%03ld: ", tm.tm_min, tm.tm_sec, microseconds / 1000);
    if (level != kLogHeader) {
        if (const char* tag = tagFor(level)) appendFormat(out, "%s ", tag);
    }
    out.append(text);
    if (text.back() != '\n') out.push_back('\n');
    return out;
}

std::string nvlog_file_path(const std::string& path, int n)
{
    if (n == -1) return path;
    std::string folder = path;
    NV::path::removeLastComponent(folder, NV::path::kNative);
    std::string name = NV::path::filename(path, false, NV::path::kNative);
    std::string ext = NV::path::extension(path, NV::path::kNative);
    name += std::to_string(n);
    if (!ext.empty()) name += "." + ext;
    if (!folder.empty() && folder.back() != '/' && name.front() != '/') folder.push_back('/');
    return folder + name;
}

void nvlog_rotate(const std::string& path, int n, int last)
{
    // Iterative form of "shift copy n, then n - 1, ... down to the file itself".
    for (int k = n; k >= -1; --k) {
        std::string from = nvlog_file_path(path, k);
        if (!isRotatable(from)) continue;
        if (k < last) {
            std::string to = nvlog_file_path(path, k + 1);
            if (u8_rename(from.c_str(), to.c_str()) != 0)
                fprintf(stderr, "Can't rename %s to %s\n", from.c_str(), to.c_str());
        } else if (u8_unlink(from.c_str()) != 0) {
            fprintf(stderr, "Can't unlink %s\n", from.c_str());
        }
    }
}

nvlog* nvlog_open(const char* path, int flags)
{
    if (!path) return nullptr;
    if (flags & kLogRotate) nvlog_rotate(absolutePath(path), kCopies, kCopies);

    bool missing = false;
    if (flags & kLogByteOrderMark) missing = !pathExists(path);

    int fd = u8_open(path, O_WRONLY | O_CREAT);
    if (fd < 0) return nullptr;

    nvlog* log = nullptr;
    try {
        log = new nvlog;
        log->queue = std::make_unique<NV::async::queue>(kQueueLabel, true, kQueuePriority);
        log->fd = fd;
        log->flags = flags;
        log->path = path;
        if (missing) {
            log->queue->addWork([fd] { writeAll(fd, "\xEF\xBB\xBF", 3); });
        } else {
            lseek(fd, 0, SEEK_END);
        }
        log->header = std::string("**** ") + build_info_product() + " v" + build_info_version() +
                      " build " + build_info_build() + " [" + build_info_commit_short() + "] ****";
    } catch (const std::exception&) {
        // No log without its queue; the caller sees a file that could not be opened.
        if (log && log->queue) log->queue->destroy();
        delete log;
        close(fd);
        return nullptr;
    }
    if (flags & kLogWriteHeader) nvlog_printf(log, kLogHeader, "%s", log->header.c_str());
    return log;
}

void nvlog_close(nvlog* log)
{
    if (!log) return;
    log->queue->wait();
    close(log->fd);
    log->queue->destroy();
    delete log;
}

void nvlog_vprintf(nvlog* log, int level, const char* format, va_list args)
{
    if (!log || !format) return;
    // A line above the threshold would only be dropped by the writer: it is dropped here,
    // before it costs a format, a queue entry and a wake of the writer's thread.
    if (!shouldWrite(level, log->threshold)) return;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);

    char* message = nullptr;
    compat_vasprintf(&message, format, args);
    if (!message || !*message) {
        free(message);
        return;
    }
    // A logging call never throws into its caller: when memory or the queue fails, the
    // message is lost.
    try {
        auto line = std::make_shared<QueuedLine>();
        line->level = level;
        line->log = log;
        line->seconds = static_cast<int64_t>(now.tv_sec);
        line->microseconds = now.tv_nsec / 1000;
        for (const std::string& prefix : log->prefixes) {
            line->text += prefix;
            line->text += ' ';
        }
        line->text += message;
        free(message);
        message = nullptr;
        log->queue->addWork([line] { writeLine(*line); });
    } catch (const std::exception&) {
        free(message);
    }
}

void nvlog_printf(nvlog* log, int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    nvlog_vprintf(log, level, format, args);
    va_end(args);
}

void nvlog_push_prefix(nvlog* log, const char* prefix)
{
    if (log) log->prefixes.emplace_back(prefix ? prefix : "");
}

void nvlog_pop_prefix(nvlog* log)
{
    if (log && !log->prefixes.empty()) log->prefixes.pop_back();
}

void nvlog_copy_prefixes(nvlog* source, nvlog* target)
{
    if (!source || !target || source == target) return;
    target->prefixes = source->prefixes;
}

// ---- Process-wide log API ------------------------------------------------------------

namespace {

struct LogApi {
    std::mutex mutex;
    nvlog* current = nullptr;
    std::string path;
};

// Never destroyed: C log calls may come from static destructors and late threads.
LogApi& api()
{
    static LogApi* instance = new LogApi;
    return *instance;
}

void logAt(int level, const char* format, va_list args)
{
    LogApi& a = api();
    std::lock_guard<std::mutex> lock(a.mutex);
    if (a.current) nvlog_vprintf(a.current, level, format, args);
}

} // namespace

void log_open(const char* path)
{
    LogApi& a = api();
    nvlog* log = nvlog_open(path, kLogWriteHeader | kLogRotate);
    std::lock_guard<std::mutex> lock(a.mutex);
    if (!log) {
        if (a.current) nvlog_printf(a.current, kLogError, "nvlog_open(%s, ...) failed", path ? path : "(null)");
        return;
    }
    nvlog_copy_prefixes(a.current, log);
    nvlog_close(a.current);
    a.current = log;
    a.path = path;
}

void log_close()
{
    LogApi& a = api();
    std::lock_guard<std::mutex> lock(a.mutex);
    nvlog_close(a.current);
    a.current = nullptr;
}

void log_error(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    logAt(kLogError, format, args);
    va_end(args);
}

void log_warning(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    logAt(kLogWarning, format, args);
    va_end(args);
}

void log_info(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    logAt(kLogInfo, format, args);
    va_end(args);
}

void log_string(int level, const std::string& text)
{
    LogApi& a = api();
    std::lock_guard<std::mutex> lock(a.mutex);
    if (a.current) nvlog_printf(a.current, level, "%s", text.c_str());
}

namespace {

void appendEscaped(std::string& out, unsigned char byte)
{
    static const char kHex[] = "0123456789ABCDEF";
    out += '#';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
}

} // namespace

std::string log_name(std::string_view name)
{
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const size_t length =
            utf8_sequence_length(reinterpret_cast<const unsigned char*>(name.data()) + i, name.size() - i);
        // C1 controls are U+0080 to U+009F: C2 80 to C2 9F.
        const bool control = c < 0x20 || c == 0x7F ||
                             (length == 2 && c == 0xC2 && static_cast<unsigned char>(name[i + 1]) <= 0x9F);
        if (length == 0) {
            appendEscaped(out, c);
            ++i;
        } else if (control) {
            for (size_t k = 0; k < length; ++k) appendEscaped(out, static_cast<unsigned char>(name[i + k]));
            i += length;
        } else {
            out.append(name.substr(i, length));
            i += length;
        }
    }
    return out;
}

void log_push_context(const char* text)
{
    LogApi& a = api();
    std::lock_guard<std::mutex> lock(a.mutex);
    nvlog_push_prefix(a.current, text);
}

void log_pop_context()
{
    LogApi& a = api();
    std::lock_guard<std::mutex> lock(a.mutex);
    nvlog_pop_prefix(a.current);
}

std::string log_rotated_path(int n)
{
    LogApi& a = api();
    std::lock_guard<std::mutex> lock(a.mutex);
    if (a.path.empty()) return std::string();
    return nvlog_file_path(a.path, n - 1);
}
