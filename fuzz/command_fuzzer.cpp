// Fuzz target for whole commands run in process. The input, cut at NUL bytes, gives the
// command word, the contents of a.bin and b.bin, and the arguments; the files live in a
// scratch folder next to a symbolic link, a second hard link, a folder and names that do not
// exist. After each run the folder must be exactly as it was unless the command reported
// success, and then hold exactly what the reference says the command should have written.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "commands/commands.h"
#include "console/console.h"
#include "console/failure.h"
#include "fuzz_check.h"
#include "reference.h"

namespace {

// Absolute, so that no argument can lead outside it whatever the working folder is.
std::string scratch;

constexpr std::size_t contentsLimit = 256;
constexpr std::size_t argumentLimit = 8;

// One folder entry as the user sees it: its type, its bytes (through a link) and, for a
// link, where it points. The inode tells which names share one file.
struct Entry {
    char type = '?'; // f file, l link, d folder, o other
    std::string contents;
    std::string linkTarget;
    bool reachesFile = false;
    dev_t device = 0;
    ino_t inode = 0;

    bool operator==(const Entry& other) const {
        return type == other.type && contents == other.contents && linkTarget == other.linkTarget;
    }
};
using Snapshot = std::map<std::string, Entry>;

void fail(const char* what) {
    std::fprintf(stderr, "command fuzzer: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

bool readRegularFile(const std::string& path, std::string& contents, struct stat& info) {
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail("open for the snapshot");
    }
    contents.clear();
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
        contents.append(buffer, static_cast<std::size_t>(got));
    }
    if (got < 0) {
        fail("read for the snapshot");
    }
    ::close(fd);
    return true;
}

std::vector<std::string> folderNames(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        fail("opendir");
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

Snapshot takeSnapshot() {
    Snapshot snapshot;
    for (const std::string& name : folderNames(scratch)) {
        const std::string path = scratch + "/" + name;
        Entry entry;
        struct stat own {};
        if (::lstat(path.c_str(), &own) != 0) {
            fail("lstat");
        }
        if (S_ISLNK(own.st_mode)) {
            entry.type = 'l';
            char target[4096];
            const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
            if (length < 0) {
                fail("readlink");
            }
            entry.linkTarget.assign(target, static_cast<std::size_t>(length));
        } else if (S_ISREG(own.st_mode)) {
            entry.type = 'f';
        } else if (S_ISDIR(own.st_mode)) {
            entry.type = 'd';
            for (const std::string& inner : folderNames(path)) {
                entry.contents += inner + '/';
            }
        } else {
            entry.type = 'o';
        }
        struct stat info {};
        if (entry.type != 'd' && readRegularFile(path, entry.contents, info)) {
            entry.reachesFile = true;
            entry.device = info.st_dev;
            entry.inode = info.st_ino;
        }
        snapshot.emplace(name, std::move(entry));
    }
    return snapshot;
}

void removeEntry(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        fail("lstat before removal");
    }
    if (S_ISDIR(info.st_mode)) {
        for (const std::string& inner : folderNames(path)) {
            removeEntry(path + "/" + inner);
        }
        if (::rmdir(path.c_str()) != 0) {
            fail("rmdir");
        }
    } else if (::unlink(path.c_str()) != 0) {
        fail("unlink");
    }
}

void writeFile(const std::string& name, std::string_view contents) {
    const std::string path = scratch + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 ||
        ::write(fd, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size())) {
        fail("write a scratch file");
    }
    ::close(fd);
}

// Every run starts from the same names: two files, a second name for b.bin (written in
// place), a link to a.bin (replaced behind the link) and a folder (never writable).
void resetScratch(std::string_view a, std::string_view b) {
    for (const std::string& name : folderNames(scratch)) {
        removeEntry(scratch + "/" + name);
    }
    writeFile("a.bin", a);
    writeFile("b.bin", b);
    if (::link((scratch + "/b.bin").c_str(), (scratch + "/hard.bin").c_str()) != 0 ||
        ::symlink("a.bin", (scratch + "/link.bin").c_str()) != 0 ||
        ::mkdir((scratch + "/dir").c_str(), 0755) != 0) {
        fail("set up the scratch folder");
    }
}

void removeScratch() {
    if (!scratch.empty()) {
        removeEntry(scratch);
    }
}

std::size_t openDescriptors() {
    return folderNames("/proc/self/fd").size();
}

std::vector<std::string> cut(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    if (text.empty()) {
        return pieces;
    }
    pieces.emplace_back();
    for (const char c : text) {
        if (c == separator) {
            pieces.emplace_back();
        } else {
            pieces.back() += c;
        }
    }
    return pieces;
}

bool convertsTo(std::string_view text, std::uint32_t& value) {
    const fuzzref::Value converted = fuzzref::convertValue(text);
    value = converted.value;
    return converted.outcome == fuzzref::Value::Outcome::Value;
}

struct Piece {
    std::uint32_t st;
    std::uint32_t ed;
};

// The ranges as the reference reads them; false when any of them is not a valid range inside
// a source of `sourceSize` bytes.
bool referenceRanges(std::string_view range, std::size_t sourceSize, std::vector<Piece>& pieces) {
    for (const std::string& text : cut(range, ',')) {
        const auto ends = cut(text, '-');
        Piece piece{};
        if (ends.size() != 2 || !convertsTo(ends[0], piece.st) || !convertsTo(ends[1], piece.ed) ||
            piece.st > piece.ed || piece.ed >= sourceSize) {
            return false;
        }
        pieces.push_back(piece);
    }
    return true;
}

// True when some number in the range or offset list does not convert, the only cause the
// reference allows for a conversion or overflow failure.
bool hasBadNumber(const std::vector<std::string_view>& arguments, bool withOffsets) {
    std::vector<std::string> numbers;
    if (arguments.size() > 1) {
        for (const std::string& piece : cut(arguments[1], ',')) {
            const auto ends = cut(piece, '-');
            if (ends.size() == 2) {
                numbers.insert(numbers.end(), ends.begin(), ends.end());
            }
        }
    }
    if (withOffsets && arguments.size() > 3) {
        const auto offsets = cut(arguments[3], ',');
        numbers.insert(numbers.end(), offsets.begin(), offsets.end());
    }
    std::uint32_t ignored;
    return std::any_of(numbers.begin(), numbers.end(),
                       [&](const std::string& n) { return !convertsTo(n, ignored); });
}

// True when SRCFILE or DSTFILE, at `index`, names a file beyond the system's name limit.
bool nameTooLong(const std::vector<std::string_view>& arguments, std::size_t index) {
    return index < arguments.size() && arguments[index].size() > scratch.size() + 1 + NAME_MAX;
}

void checkFailureCause(const byterange::Failure& failure,
                       const std::vector<std::string_view>& arguments, bool isPatch) {
    using byterange::FailureKind;
    // A message built from errno 0 would say "Success"; every failure has a real cause.
    FUZZ_CHECK(!failure.message.ends_with(": Success"));
    switch (failure.kind) {
    case FailureKind::MalformedText:
        FUZZ_CHECK(!std::all_of(arguments.begin(), arguments.end(), [](std::string_view text) {
            return fuzzref::isWellFormedUtf8(text);
        }));
        break;
    case FailureKind::Conversion:
    case FailureKind::Overflow:
        FUZZ_CHECK(hasBadNumber(arguments, isPatch));
        break;
    case FailureKind::File:
        // In the scratch folder nothing else can go wrong: no locks held by others, and the
        // process may write everywhere in it. A name is too long only when the system's own
        // limit refuses the name as typed.
        FUZZ_CHECK(failure.message.ends_with(": Is a directory") ||
                   (failure.message.ends_with(": File name too long") &&
                    (nameTooLong(arguments, 0) || nameTooLong(arguments, 2))));
        break;
    default:
        FUZZ_CHECK(!"a failure of a kind these commands never raise");
    }
    for (const byterange::Failure& next : failure.chained) {
        checkFailureCause(next, arguments, isPatch);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The commands' lines would bury the fuzzer's own; libFuzzer reports on standard error.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) {
        fail("redirect standard output");
    }
    ::close(null);
    byterange::configureConsole();

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/byterange-scratch.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        fail("mkdtemp");
    }
    scratch = pattern;
    std::atexit(removeScratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::vector<std::string> fields =
        cut(std::string_view(reinterpret_cast<const char*>(data), size), '\0');

    // A known word is taken as it is; anything else still picks a command, by its first byte.
    using Command = int (*)(byterange::ArgumentList);
    const std::string_view words[] = {"copy", "patch", "fill"};
    const Command commands[] = {byterange::copyCommand, byterange::patchCommand,
                                byterange::fillCommand};
    std::size_t which = static_cast<unsigned char>(fields[0].empty() ? 0 : fields[0][0]) % 3;
    for (std::size_t i = 0; i < 3; ++i) {
        if (fields[0] == words[i]) {
            which = i;
        }
    }
    const bool isFill = which == 2;
    const bool isPatch = which == 1;

    const std::string a = fields.size() > 1 ? fields[1].substr(0, contentsLimit) : "";
    const std::string b = fields.size() > 2 ? fields[2].substr(0, contentsLimit) : "";
    std::vector<std::string> texts;
    for (std::size_t i = 3; i < fields.size() && texts.size() < argumentLimit; ++i) {
        texts.push_back(fields[i]);
    }
    // SRCFILE and DSTFILE are names in the scratch folder, whatever the fuzzer typed.
    if (!isFill) {
        for (const std::size_t i : {std::size_t{0}, std::size_t{2}}) {
            if (i < texts.size()) {
                std::replace(texts[i].begin(), texts[i].end(), '/', '_');
                texts[i] = scratch + "/" + texts[i];
            }
        }
    }
    const std::vector<std::string_view> arguments(texts.begin(), texts.end());

    resetScratch(a, b);
    const Snapshot before = takeSnapshot();
    std::string source;
    std::string destination;
    struct stat sourceInfo {};
    struct stat destinationInfo {};
    const bool sourceIsFile = arguments.size() > 0 && readRegularFile(texts[0], source, sourceInfo);
    const bool destinationIsFile =
        arguments.size() > 2 && readRegularFile(texts[2], destination, destinationInfo);
    const std::size_t descriptors = openDescriptors();

    int status = 0;
    bool failed = false;
    try {
        status = commands[which](arguments);
    } catch (const byterange::Failure& failure) {
        // As the program's top-level handler would; anything else escaping is a crash.
        failed = true;
        checkFailureCause(failure, arguments, isPatch);
    }
    byterange::flushConsole();

    FUZZ_CHECK(openDescriptors() == descriptors);
    const Snapshot after = takeSnapshot();
    if (isFill) {
        FUZZ_CHECK(!failed && status == 0);
        FUZZ_CHECK(after == before);
        return 0;
    }
    if (failed || status != 0) {
        FUZZ_CHECK(after == before);
        const int lowest = isPatch ? -7 : -5;
        FUZZ_CHECK(failed || (status < 0 && status >= lowest));
        return 0;
    }

    // Success: the reference computes the new contents from the files as they were.
    FUZZ_CHECK(arguments.size() == (isPatch ? 4u : 3u));
    FUZZ_CHECK(sourceIsFile);
    std::vector<Piece> pieces;
    FUZZ_CHECK(referenceRanges(arguments[1], source.size(), pieces));
    std::string expected;
    if (isPatch) {
        FUZZ_CHECK(destinationIsFile);
        const auto offsets = cut(arguments[3], ',');
        FUZZ_CHECK(offsets.size() == pieces.size());
        expected = destination;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            std::uint32_t offset = 0;
            FUZZ_CHECK(convertsTo(offsets[i], offset));
            const std::size_t length = std::size_t{pieces[i].ed} - pieces[i].st + 1;
            FUZZ_CHECK(offset + length <= expected.size());
            expected.replace(offset, length, source, pieces[i].st, length);
        }
    } else {
        for (const Piece& piece : pieces) {
            expected.append(source, piece.st, std::size_t{piece.ed} - piece.st + 1);
        }
    }

    // Every name that led to the destination file now shows the new contents and keeps its
    // type; every other name is untouched; a new name is only the destination itself.
    for (const auto& [name, old] : before) {
        const auto now = after.find(name);
        FUZZ_CHECK(now != after.end());
        if (destinationIsFile && old.reachesFile && old.device == destinationInfo.st_dev &&
            old.inode == destinationInfo.st_ino) {
            FUZZ_CHECK(now->second.type == old.type);
            FUZZ_CHECK(now->second.linkTarget == old.linkTarget);
            FUZZ_CHECK(now->second.contents == expected);
        } else {
            FUZZ_CHECK(now->second == old);
        }
    }
    const std::string destinationName = texts[2].substr(scratch.size() + 1);
    for (const auto& [name, now] : after) {
        if (before.count(name) == 0) {
            FUZZ_CHECK(!destinationIsFile && name == destinationName);
            FUZZ_CHECK(now.type == 'f' && now.contents == expected);
        }
    }
    if (!destinationIsFile) {
        FUZZ_CHECK(after.count(destinationName) == 1);
    }
    return 0;
}
