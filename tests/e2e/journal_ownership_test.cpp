// End-to-end table of how a journal stays with its own file and out of everyone's way, each
// case run as root and as an ordinary user: found whatever else is missing from the state
// folder and after its file system is mounted from another device, never applied to a new file
// on a reused inode, never dropped in silence when damaged or when the file is held, never
// blocked by old journals, other runs or another user's folders, and keeping nothing after it
// is done.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "e2e/run_program.h"
#include "support/folder_names.h"
#include "support/scratch_folder.h"

namespace byterange::testing {
namespace {

constexpr std::size_t fileSize = 256 << 10;

// Who runs the program. The ordinary user has no entry in the user database and so no home:
// no other test or program shares its folders in /var/tmp.
struct Actor {
    const char* name;
    uid_t uid;
    gid_t gid;
};
constexpr Actor actors[] = {{"Root", 0, 0}, {"OrdinaryUser", 54321, 54321}};

bool shell(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

off_t sizeOf(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

// A file's bytes, by its path: files on the test's own mounts are outside its scratch folders.
std::string bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Where a journal's own bytes end: a small one fills a sector, zeros after it. Its last bytes
// are old bytes of the test's files, which are not zeros.
off_t journalEnd(const std::string& path) {
    const std::string bytes = bytesOf(path);
    const std::size_t last = bytes.find_last_not_of('\0');
    return last == std::string::npos ? 0 : static_cast<off_t>(last + 1);
}

// This user's folders in /var/tmp, which a case that makes one removes again.
std::vector<std::string> fallbacksOf(uid_t uid) {
    std::vector<std::string> found;
    const std::string prefix = "byterange-" + std::to_string(uid);
    for (const std::string& name : namesIn("/var/tmp")) {
        if (name == prefix || name.starts_with(prefix + "-")) {
            found.push_back("/var/tmp/" + name);
        }
    }
    return found;
}

// What this user's folders in /var/tmp hold, so that a case can remove what its runs made there.
using Fallbacks = std::map<std::string, std::vector<std::string>>;

Fallbacks fallbackEntriesOf(uid_t uid) {
    Fallbacks entries;
    for (const std::string& folder : fallbacksOf(uid)) {
        entries[folder] = namesIn(folder);
    }
    return entries;
}

// Removes the folders in /var/tmp made since `before`, and the entries made in the others.
void removeFallbacksMadeSince(uid_t uid, const Fallbacks& before) {
    for (const auto& [folder, names] : fallbackEntriesOf(uid)) {
        const auto old = before.find(folder);
        if (old == before.end()) {
            shell("rm -rf " + folder);
            continue;
        }
        for (const std::string& name : names) {
            if (std::find(old->second.begin(), old->second.end(), name) == old->second.end()) {
                std::remove((folder + "/" + name).c_str());
            }
        }
    }
}

// One case's files and state folder, both the actor's.
struct Stage {
    Actor actor;
    ScratchFolder files;
    ScratchFolder state;
    std::string old = countingBytes(fileSize, 7);
    std::string source = countingBytes(fileSize, 1);
    std::vector<std::string> environment;

    explicit Stage(const Actor& who) : actor(who) {
        files.write("src", source);
        write("dst", old);
        give(files.path);
        give(state.path);
        give(files.pathOf("src"));
        environment = {"LC_ALL=C.UTF-8", "XDG_STATE_HOME=" + state.path, "HOME=/nonexistent"};
    }
    void give(const std::string& path) const {
        EXPECT_EQ(lchown(path.c_str(), actor.uid, actor.gid), 0) << path;
    }
    void write(const std::string& name, const std::string& bytes) const {
        files.write(name, bytes);
        give(files.pathOf(name));
    }
    // The old bytes as `dst` in `folder`, with a second name `alias` there (so that they are
    // journaled, never cloned or replaced), the folder and the file the actor's. Returns dst.
    std::string layLinkedFile(const std::string& folder) const {
        const std::string dst = folder + "/dst";
        FILE* out = fopen(dst.c_str(), "wb");
        fwrite(old.data(), 1, old.size(), out);
        fclose(out);
        EXPECT_EQ(link(dst.c_str(), (folder + "/alias").c_str()), 0);
        give(folder);
        give(dst);
        return dst;
    }
    std::string journalFolder() const { return state.path + "/byterange"; }
    // The journals in the state folder, by path.
    std::vector<std::string> journals() const {
        std::vector<std::string> paths;
        for (const std::string& name : namesIn(journalFolder())) {
            if (name.ends_with(".journal")) {
                paths.push_back(journalFolder() + "/" + name);
            }
        }
        return paths;
    }
    std::vector<std::string> liveJournals() const {
        std::vector<std::string> live = journals();
        // A void journal is empty, or a sector of zeros.
        std::erase_if(live, [](const std::string& path) { return journalEnd(path) == 0; });
        return live;
    }

    Invocation invocation(std::vector<std::string> arguments, const std::string& folder) const {
        arguments.insert(arguments.begin(), "byterange");
        Invocation call{arguments};
        call.folder = folder;
        call.environment = environment;
        if (actor.uid != 0) {
            call.wrapper = {"/usr/bin/setpriv", "--reuid=" + std::to_string(actor.uid),
                            "--regid=" + std::to_string(actor.gid), "--clear-groups"};
        }
        return call;
    }
    Outcome run(std::vector<std::string> arguments, const std::string& shim = "",
                const std::string& shimDo = "") const {
        Invocation call = invocation(std::move(arguments), files.path);
        if (!shim.empty()) {
            call.environment.push_back(std::string("LD_PRELOAD=") + BYTERANGE_CALL_SHIM);
            call.environment.push_back(shim);
            call.environment.push_back("SHIM_DO=" + shimDo);
            call.environment.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        }
        return runByterange(call);
    }
    // A journaled patch of two pieces of `target`, 16 bytes at 70000 and at 200000, killed
    // after the first: the file is left half-written, with its journal.
    void killHalfway(const std::string& target = "dst") const {
        const Outcome killed =
            run({"patch", "src", "0-15,16-31", target, "70000,200000"}, "SHIM_AT_WRITE=3", "kill");
        EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.output;
        EXPECT_FALSE(files.read(target) == old) << "the run was killed before it wrote anything";
    }
    std::string patched() const {
        std::string bytes = old;
        bytes.replace(70000, 16, source.substr(0, 16));
        return bytes;
    }
    Outcome read(const std::string& name = "dst") const {
        const Outcome outcome = run({"copy", name, "0-99", state.pathOf("probe")});
        std::remove(state.pathOf("probe").c_str());
        return outcome;
    }
};

// A run that meets a journal it cannot apply fails, names the file as half-written and the
// journal, and reads nothing.
void expectRefused(const Outcome& outcome, const std::string& what) {
    EXPECT_EQ(outcome.status, 1) << outcome.output;
    EXPECT_NE(outcome.output.find("dst: left half-written by an interrupted run"),
              std::string::npos)
        << outcome.output;
    EXPECT_NE(outcome.output.find(what), std::string::npos) << outcome.output;
}

// Loop devices and mounts are root's to make; the program then runs as either actor. A root
// without loop devices (a chroot whose /dev has none) has the tools but cannot use them.
bool canMount() {
    return geteuid() == 0 && shell("command -v losetup mkfs.ext4 mkfs.xfs >/dev/null") &&
           shell("losetup -f >/dev/null 2>&1");
}

// Whether a mount namespace of the test's own can be made and mounted in (not in every chroot).
bool canMountPrivately() {
    return shell("unshare -m sh -c 'mount -t tmpfs tmpfs /var/tmp' >/dev/null 2>&1");
}

struct OwnershipCase {
    const char* name;
    std::function<void(Stage&)> steps;
    bool mounts = false;        // needs loop devices and mounts
    bool privateMounts = false; // needs a mount namespace of its own
};

const OwnershipCase cases[] = {
    {"JournalIsFoundWhateverElseIsMissing",
     [](Stage& s) {
         s.write("other", s.old);
         s.killHalfway("other");
         const std::vector<std::string> others = s.journals();
         ASSERT_EQ(others.size(), 1u);
         s.killHalfway("dst");
         // The other file is deleted, and its journal with it, by hand.
         std::remove(others[0].c_str());
         std::remove(s.files.pathOf("other").c_str());
         EXPECT_EQ(s.read().status, 0);
         EXPECT_TRUE(s.files.read("dst") == s.old);
     }},
    {"FlippedByteFailsNamingTheFileAndKeepsTheJournal",
     [](Stage& s) {
         s.killHalfway();
         const std::vector<std::string> journals = s.liveJournals();
         ASSERT_EQ(journals.size(), 1u);
         const off_t length = sizeOf(journals[0]);
         const int fd = open(journals[0].c_str(), O_RDWR);
         char byte = 0;
         const off_t at = journalEnd(journals[0]) - 3;
         ASSERT_EQ(pread(fd, &byte, 1, at), 1);
         byte = static_cast<char>(byte ^ 0x20);
         ASSERT_EQ(pwrite(fd, &byte, 1, at), 1);
         close(fd);
         const std::string torn = s.files.read("dst");
         expectRefused(s.read(), journals[0] + " is damaged");
         expectRefused(s.run({"patch", "src", "0-15", "dst", "0"}), journals[0]);
         EXPECT_TRUE(s.files.read("dst") == torn);
         EXPECT_EQ(sizeOf(journals[0]), length) << "the damaged journal is kept";
         // Discarded by hand, as the message says, the file is the user's to mend: the
         // journal, and the mark that names it, which is never dropped in silence.
         std::remove(journals[0].c_str());
         expectRefused(s.read(), journals[0] + ", is not there");
         removexattr(s.files.pathOf("dst").c_str(), "user.byterange.pending");
         EXPECT_EQ(s.read().status, 0);
     }},
    {"JournalCutShortFailsNamingTheFile",
     [](Stage& s) {
         s.killHalfway();
         const std::vector<std::string> journals = s.liveJournals();
         ASSERT_EQ(journals.size(), 1u);
         ASSERT_EQ(truncate(journals[0].c_str(), journalEnd(journals[0]) - 5), 0);
         expectRefused(s.read(), journals[0] + " is damaged");
     }},
    {"JournalCutToNothingBesideTheMarkFailsNamingTheFile",
     [](Stage& s) {
         s.killHalfway();
         const std::vector<std::string> journals = s.liveJournals();
         ASSERT_EQ(journals.size(), 1u);
         if (getxattr(s.files.pathOf("dst").c_str(), "user.byterange.pending", nullptr, 0) <= 0) {
             GTEST_SKIP() << "the file system keeps no mark on the file";
         }
         ASSERT_EQ(truncate(journals[0].c_str(), 0), 0);
         const std::string torn = s.files.read("dst");
         expectRefused(s.read(), journals[0] + " is damaged");
         EXPECT_TRUE(s.files.read("dst") == torn);
     }},
    {"ZeroedMagicFailsNamingTheFile",
     [](Stage& s) {
         s.killHalfway();
         const std::vector<std::string> journals = s.liveJournals();
         ASSERT_EQ(journals.size(), 1u);
         const int fd = open(journals[0].c_str(), O_RDWR);
         const char zeros[8] = {};
         ASSERT_EQ(pwrite(fd, zeros, sizeof zeros, 0), 8);
         close(fd);
         const std::string torn = s.files.read("dst");
         expectRefused(s.read(), journals[0] + " is damaged");
         EXPECT_TRUE(s.files.read("dst") == torn);
     }},
    {"AnotherUsersPendingJournalFailsTheRunUntilItsUserRuns",
     [](Stage& s) {
         s.killHalfway();
         const std::string torn = s.files.read("dst");
         // The other user: the ordinary one for root's journal, root for the ordinary user's.
         Stage other(s.actor.uid == 0 ? actors[1] : actors[0]);
         ASSERT_EQ(chmod(s.files.path.c_str(), 0755), 0);
         ASSERT_EQ(chmod(s.files.pathOf("dst").c_str(), 0666), 0);
         const Outcome refused =
             other.run({"copy", s.files.pathOf("dst"), "0-99", other.files.pathOf("probe")});
         expectRefused(refused, "next run that opens the file puts it back");
         EXPECT_TRUE(s.files.read("dst") == torn);
         // Its own user's next run puts it back, and the mark goes with the journal.
         EXPECT_EQ(s.read().status, 0);
         EXPECT_TRUE(s.files.read("dst") == s.old);
         const Outcome after =
             other.run({"copy", s.files.pathOf("dst"), "0-99", other.files.pathOf("probe")});
         EXPECT_EQ(after.status, 0) << after.output;
     }},
    {"FileHeldByAnotherProgramFailsUntilLetGo",
     [](Stage& s) {
         s.killHalfway();
         const int holder = open(s.files.pathOf("dst").c_str(), O_RDONLY);
         ASSERT_EQ(flock(holder, LOCK_EX), 0);
         expectRefused(s.read(), "another program holds it");
         close(holder);
         EXPECT_EQ(s.read().status, 0);
         EXPECT_TRUE(s.files.read("dst") == s.old);
     }},
    {"JournalsOfDeletedFilesNeverBlockALaterRun",
     [](Stage& s) {
         for (int i = 0; i < 70; ++i) {
             const std::string name = "gone" + std::to_string(i);
             s.write(name, s.old);
             s.killHalfway(name);
             std::remove(s.files.pathOf(name).c_str());
         }
         EXPECT_EQ(s.liveJournals().size(), 70u);
         const Outcome outcome = s.run({"patch", "src", "0-15", "dst", "70000"});
         EXPECT_EQ(outcome.status, 0) << outcome.output;
         EXPECT_TRUE(s.files.read("dst") == s.patched());
     }},
    {"HundredRunsAtOnceEachGetAJournal",
     [](Stage& s) {
         std::vector<StartedRun> runs;
         std::vector<std::string> names;
         for (int i = 0; i < 100; ++i) {
             names.push_back(std::string("f") += std::to_string(i));
             s.write(names.back(), s.old);
         }
         for (const std::string& name : names) {
             runs.push_back(startByterange(
                 s.invocation({"patch", "src", "0-15", name, "70000"}, s.files.path)));
         }
         int succeeded = 0;
         for (StartedRun& run : runs) {
             const Outcome outcome = finishByterange(run);
             succeeded += outcome.status == 0 ? 1 : 0;
             EXPECT_EQ(outcome.status, 0) << outcome.output;
         }
         EXPECT_EQ(succeeded, 100);
         for (const std::string& name : names) {
             EXPECT_TRUE(s.files.read(name) == s.patched()) << name;
         }
         EXPECT_EQ(s.journals().size(), 100u);
     }},
    {"NothingIsKeptAfterACommitOrARollback",
     [](Stage& s) {
         // Under a quarter of the file, so that it is patched in place under the journal.
         const std::string secret(60000, 's');
         std::string file = s.old;
         file.replace(100000, secret.size(), secret);
         s.write("dst", file);
         s.files.write("blank", std::string(60000, '-'));
         s.give(s.files.pathOf("blank"));
         // Blanked out: the journal held the secret, and keeps neither it nor its room.
         EXPECT_EQ(s.run({"patch", "blank", "0-59999", "dst", "100000"}).status, 0);
         ASSERT_EQ(s.journals().size(), 1u);
         EXPECT_EQ(sizeOf(s.journals()[0]), 0);
         // Interrupted before its commit, and rolled back.
         const Outcome interrupted =
             s.run({"patch", "src", "0-59999", "dst", "100000"}, "SHIM_AT_FLUSH=3", "int");
         EXPECT_EQ(interrupted.status, 128 + SIGINT) << interrupted.output;
         EXPECT_TRUE(s.files.read("dst").substr(100000, 60000) == std::string(60000, '-'));
         EXPECT_EQ(sizeOf(s.journals()[0]), 0);
         // A small journal stays one sector long, all zeros, so that the next small patch of
         // the file overwrites it in place: a password blanked out leaves nothing of it.
         s.files.write("word", "hunter2!hunter2!");
         s.files.write("blank16", std::string(16, '-'));
         s.give(s.files.pathOf("word"));
         s.give(s.files.pathOf("blank16"));
         EXPECT_EQ(s.run({"patch", "word", "0-15", "dst", "200000"}).status, 0);
         EXPECT_EQ(s.run({"patch", "blank16", "0-15", "dst", "200000"}).status, 0);
         const auto zeros = [](const std::string& path) {
             return sizeOf(path) <= 512 && journalEnd(path) == 0;
         };
         EXPECT_TRUE(zeros(s.journals()[0])) << sizeOf(s.journals()[0]);
         // Rolled back at the file's flush (the journal's is the first).
         EXPECT_EQ(
             s.run({"patch", "word", "0-15", "dst", "200000"}, "SHIM_AT_FLUSH=2", "int").status,
             128 + SIGINT);
         EXPECT_TRUE(s.files.read("dst").substr(200000, 16) == std::string(16, '-'));
         EXPECT_TRUE(zeros(s.journals()[0])) << sizeOf(s.journals()[0]);
     }},
    {"FailingJournalNamesTheJournalNotTheFile",
     [](Stage& s) {
         ASSERT_EQ(mkdir(s.journalFolder().c_str(), 0700), 0);
         s.give(s.journalFolder());
         // The first flush is the journal's.
         const Outcome failed =
             s.run({"patch", "src", "0-15", "dst", "70000"}, "SHIM_AT_FLUSH=1", "eio");
         EXPECT_EQ(failed.status, 1);
         EXPECT_NE(failed.output.find(s.journalFolder() + "/"), std::string::npos) << failed.output;
         EXPECT_NE(failed.output.find(".journal: Input/output error"), std::string::npos)
             << failed.output;
         EXPECT_TRUE(s.files.read("dst") == s.old);
     }},
    {"StateHomeOfAnotherUserIsNeverWrittenIn",
     [](Stage& s) {
         // The state home names a folder of someone else's (as `sudo -E` leaves it).
         ScratchFolder others;
         ASSERT_EQ(chown(others.path.c_str(), 54322, 54322), 0);
         ASSERT_EQ(chmod(others.path.c_str(), 0777), 0);
         s.environment[1] = "XDG_STATE_HOME=" + others.path + "/.local/state";
         const Fallbacks before = fallbackEntriesOf(s.actor.uid);
         const Outcome outcome = s.run({"patch", "src", "0-15", "dst", "70000"});
         EXPECT_EQ(outcome.status, 0) << outcome.output;
         EXPECT_EQ(namesIn(others.path), std::vector<std::string>{});
         removeFallbacksMadeSince(s.actor.uid, before);
     }},
    {"HomeOfAnotherUserIsNeverWrittenIn",
     [](Stage& s) {
         // HOME names someone else's home (as `sudo -E` and `su -m` leave it), and no state
         // home is set: root takes its own home from the user database, the ordinary user
         // (who has none there) falls back to /var/tmp.
         ScratchFolder others;
         ASSERT_EQ(chown(others.path.c_str(), 54322, 54322), 0);
         ASSERT_EQ(chmod(others.path.c_str(), 0777), 0);
         s.environment = {"LC_ALL=C.UTF-8", "HOME=" + others.path};
         const struct passwd* root = getpwuid(0);
         ASSERT_NE(root, nullptr);
         const std::string own = std::string(root->pw_dir) + "/.local/state/byterange";
         std::vector<std::string> missing;
         for (const std::string& folder : {std::string(root->pw_dir) + "/.local",
                                           std::string(root->pw_dir) + "/.local/state", own}) {
             if (access(folder.c_str(), F_OK) != 0) {
                 missing.push_back(folder);
             }
         }
         const std::vector<std::string> ownBefore = namesIn(own);
         const Fallbacks fallbacksBefore = fallbackEntriesOf(s.actor.uid);
         s.killHalfway();
         EXPECT_EQ(s.read().status, 0);
         EXPECT_TRUE(s.files.read("dst") == s.old);
         EXPECT_EQ(namesIn(others.path), std::vector<std::string>{});
         // What the runs made is removed again: journals, and folders that were not there.
         if (s.actor.uid == 0) {
             for (const std::string& name : namesIn(own)) {
                 if (std::find(ownBefore.begin(), ownBefore.end(), name) == ownBefore.end()) {
                     std::remove((own + "/" + name).c_str());
                 }
             }
             for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
                 rmdir(folder->c_str());
             }
         }
         removeFallbacksMadeSince(s.actor.uid, fallbacksBefore);
     }},
    {"UnwritableStateFolderIsPassedOverAndSearchedStill",
     [](Stage& s) {
         ASSERT_EQ(mkdir(s.journalFolder().c_str(), 0700), 0);
         s.give(s.journalFolder());
         const Fallbacks before = fallbackEntriesOf(s.actor.uid);
         // Read-only: a bind mount for root, whom permissions do not stop; no write
         // permission for the ordinary user.
         const bool bound = s.actor.uid == 0;
         if (bound && !shell("mount --bind " + s.journalFolder() + " " + s.journalFolder() +
                             " && mount -o remount,bind,ro " + s.journalFolder())) {
             GTEST_SKIP() << "needs bind mounts";
         }
         if (!bound) {
             ASSERT_EQ(chmod(s.journalFolder().c_str(), 0500), 0);
         }
         s.killHalfway();
         // The journal went to a fallback folder of this user's.
         int live = 0;
         for (const std::string& folder : fallbacksOf(s.actor.uid)) {
             for (const std::string& name : namesIn(folder)) {
                 live += sizeOf(folder + "/" + name) > 0 ? 1 : 0;
             }
         }
         EXPECT_GE(live, 1) << "no journal in a fallback folder";
         EXPECT_EQ(s.read().status, 0);
         EXPECT_TRUE(s.files.read("dst") == s.old) << "the journal in the fallback was not found";
         EXPECT_EQ(s.run({"patch", "src", "0-15", "dst", "70000"}).status, 0);
         EXPECT_TRUE(s.files.read("dst") == s.patched());
         if (bound) {
             umount(s.journalFolder().c_str());
         }
         removeFallbacksMadeSince(s.actor.uid, before);
     }},
    {"ReadOnlyStateFolderHoldingTheJournalsNameFallsBack",
     [](Stage& s) {
         // A patch leaves the file's journal in the state folder, void (the same bytes again).
         s.write("same", s.old);
         ASSERT_EQ(s.run({"patch", "same", "70000-70015", "dst", "70000"}).status, 0);
         ASSERT_EQ(s.journals().size(), 1u);
         const std::string kept = s.journals()[0];
         const Fallbacks before = fallbackEntriesOf(s.actor.uid);
         // Read-only: a bind mount for root, whom permissions do not stop; the folder and the
         // journal without write permission for the ordinary user.
         const bool bound = s.actor.uid == 0;
         auto readOnly = [&](bool on) {
             if (bound) {
                 return on ? shell("mount --bind " + s.journalFolder() + " " + s.journalFolder() +
                                   " && mount -o remount,bind,ro " + s.journalFolder())
                           : umount(s.journalFolder().c_str()) == 0;
             }
             return chmod(s.journalFolder().c_str(), on ? 0500 : 0700) == 0 &&
                    chmod(kept.c_str(), on ? 0400 : 0600) == 0;
         };
         // A live journal there cannot be voided once applied: the file is refused, and put
         // back once the folder can be written again.
         s.killHalfway();
         const std::string torn = s.files.read("dst");
         if (!readOnly(true)) {
             GTEST_SKIP() << "needs bind mounts";
         }
         expectRefused(s.read(), kept + " cannot be applied while it cannot be written");
         EXPECT_TRUE(s.files.read("dst") == torn);
         ASSERT_TRUE(readOnly(false));
         EXPECT_EQ(s.read().status, 0);
         EXPECT_TRUE(s.files.read("dst") == s.old);
         // Its name there, void, is passed over: the journal goes to a fallback folder.
         ASSERT_TRUE(readOnly(true));
         s.killHalfway();
         EXPECT_EQ(journalEnd(kept), 0) << "the read-only folder was written";
         EXPECT_EQ(s.read().status, 0);
         EXPECT_TRUE(s.files.read("dst") == s.old) << "the journal in the fallback was not found";
         const Outcome patched = s.run({"patch", "src", "0-15", "dst", "70000"});
         EXPECT_EQ(patched.status, 0) << patched.output;
         EXPECT_TRUE(s.files.read("dst") == s.patched());
         readOnly(false);
         removeFallbacksMadeSince(s.actor.uid, before);
     }},
    {"FolderMovedAndReplacedByALinkDuringTheWriteFailsAndRollsBack",
     [](Stage& s) {
         // sub/f is patched; just before its bytes are written (the journal's is the first
         // write), sub is moved away and a link to another folder, with an f of its own, takes
         // its name.
         for (const char* folder : {"sub", "elsewhere"}) {
             ASSERT_EQ(mkdir(s.files.pathOf(folder).c_str(), 0755), 0);
             s.give(s.files.pathOf(folder));
         }
         s.write("sub/f", s.old);
         const std::string other = countingBytes(fileSize, 3);
         s.write("elsewhere/f", other);
         const std::string swap = "sh:mv " + s.files.pathOf("sub") + " " + s.files.pathOf("moved") +
                                  " && ln -s elsewhere " + s.files.pathOf("sub");
         const Outcome outcome =
             s.run({"patch", "src", "0-15", "sub/f", "70000"}, "SHIM_AT_WRITE=2", swap);
         EXPECT_EQ(outcome.status, 1) << outcome.output;
         EXPECT_NE(outcome.output.find("sub/f: changed by another program during this run"),
                   std::string::npos)
             << outcome.output;
         EXPECT_TRUE(s.files.read("moved/f") == s.old) << "the moved file was not rolled back";
         EXPECT_TRUE(s.files.read("elsewhere/f") == other);
         EXPECT_TRUE(s.liveJournals().empty());
     }},
    {"OnlyTheNewestVoidJournalsAreKept",
     [](Stage& s) {
         // A live journal, and 301 void ones (a sector of zeros, as a small patch leaves it),
         // each older than the next: the live one and one that a run holds are the oldest.
         s.write("other", s.old);
         s.killHalfway("other");
         ASSERT_EQ(s.journals().size(), 1u);
         const std::string live = s.journals()[0];
         const std::string zeros(512, '\0');
         std::vector<std::string> laid;
         for (int i = 0; i <= 300; ++i) {
             char name[64];
             std::snprintf(name, sizeof name, "%016x-laid%03d.journal", 0x5eed0000 + i, i);
             laid.push_back(s.journalFolder() + "/" + name);
             FILE* out = fopen(laid.back().c_str(), "wb");
             ASSERT_NE(out, nullptr);
             fwrite(zeros.data(), 1, zeros.size(), out);
             fclose(out);
             s.give(laid.back());
         }
         auto age = [](const std::string& path, time_t when) {
             const struct timespec times[2] = {{when, 0}, {when, 0}};
             return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
         };
         ASSERT_TRUE(age(live, 1000));
         for (std::size_t i = 0; i < laid.size(); ++i) {
             ASSERT_TRUE(age(laid[i], static_cast<time_t>(2000 + i)));
         }
         const int held = open(laid[0].c_str(), O_RDONLY);
         ASSERT_EQ(flock(held, LOCK_EX), 0);
         // Any run looks at the folder: the oldest void ones beyond the newest 256 go, but
         // neither the live one nor the one held.
         EXPECT_EQ(s.read("src").status, 0);
         close(held);
         EXPECT_EQ(access(live.c_str(), F_OK), 0) << "a live journal was removed";
         EXPECT_EQ(access(laid[0].c_str(), F_OK), 0) << "a journal in use was removed";
         // 302 small journals, 46 too many: the live one, the held one and 44 more are oldest.
         for (std::size_t i = 1; i < laid.size(); ++i) {
             EXPECT_EQ(access(laid[i].c_str(), F_OK) == 0, i > 44) << laid[i];
         }
         // The live journal still puts its file back, and a journaled patch goes on as ever.
         EXPECT_EQ(s.read("other").status, 0);
         EXPECT_TRUE(s.files.read("other") == s.old);
         const Outcome patched = s.run({"patch", "src", "0-15", "dst", "70000"});
         EXPECT_EQ(patched.status, 0) << patched.output;
         EXPECT_TRUE(s.files.read("dst") == s.patched());
     }},
    {"FallbackTakenFirstByAnotherUserBlocksNobody",
     [](Stage& s) {
         if (s.actor.uid == 0) {
             // Root's home comes from the user database, which a test cannot take away; the
             // row with no usable folder covers root.
             GTEST_SKIP() << "root's own home keeps its journals here";
         }
         const std::string taken = "/var/tmp/byterange-" + std::to_string(s.actor.uid);
         if (!fallbacksOf(s.actor.uid).empty()) {
             GTEST_SKIP() << "this user already has a folder in /var/tmp: " << taken;
         }
         ASSERT_EQ(mkdir(taken.c_str(), 0755), 0);
         ASSERT_EQ(chown(taken.c_str(), 54322, 54322), 0);
         s.environment[1] = "XDG_STATE_HOME=/nonexistent";
         s.killHalfway();
         EXPECT_EQ(s.read().status, 0);
         EXPECT_TRUE(s.files.read("dst") == s.old);
         const std::vector<std::string> folders = fallbacksOf(s.actor.uid);
         for (const std::string& folder : folders) {
             shell("rm -rf " + folder);
         }
         EXPECT_EQ(folders.size(), 2u) << "no folder of its own beside the one taken";
     }},
    {"NoUsableFolderFailsNamingTheFoldersAndTheirOwners",
     [](Stage& s) {
         // In a mount namespace of its own, the run finds its state home on a read-only file
         // system and /var/tmp read-only, with its name there taken by another user.
         const std::string uid = std::to_string(s.actor.uid);
         const std::string readOnly = s.state.pathOf("ro");
         ASSERT_EQ(mkdir(readOnly.c_str(), 0755), 0);
         ASSERT_EQ(link(s.files.pathOf("dst").c_str(), s.files.pathOf("alias").c_str()), 0);
         std::string script = "mount -t tmpfs tmpfs /var/tmp && mkdir /var/tmp/byterange-" + uid +
                              " && chown 54322 /var/tmp/byterange-" + uid +
                              " && mount -o remount,ro /var/tmp && mount -t tmpfs -o ro tmpfs " +
                              readOnly + " && exec ";
         if (s.actor.uid != 0) {
             script += "/usr/bin/setpriv --reuid=" + uid + " --regid=" + uid + " --clear-groups ";
         }
         script += "\"$0\" \"$@\"";
         Invocation call = s.invocation({"patch", "src", "0-15", "dst", "70000"}, s.files.path);
         call.wrapper = {"/usr/bin/unshare", "-m", "/bin/sh", "-c", script};
         call.environment[1] = "XDG_STATE_HOME=" + readOnly + "/state";
         const Outcome outcome = runByterange(call);
         EXPECT_EQ(outcome.status, 1) << outcome.output;
         EXPECT_NE(outcome.output.find("/var/tmp/byterange-" + uid +
                                       ": no state folder can keep a journal ("),
                   std::string::npos)
             << outcome.output;
         EXPECT_NE(outcome.output.find(readOnly + "/state"), std::string::npos) << outcome.output;
         EXPECT_NE(outcome.output.find("/var/tmp/byterange-" + uid + ": owned by user 54322"),
                   std::string::npos)
             << outcome.output;
         EXPECT_TRUE(s.files.read("dst") == s.old);
     },
     false, true},
    {"RemountOnAnotherLoopDeviceFindsTheJournal",
     [](Stage& s) {
         const std::string image = s.state.pathOf("xfs.img");
         const std::string mountPoint = s.state.pathOf("mnt");
         ASSERT_TRUE(shell("truncate -s 320M " + image + " && mkfs.xfs -q " + image +
                           " >/dev/null 2>&1 && mkdir " + mountPoint));
         char first[64] = {};
         FILE* attach = popen(("losetup -f --show " + image).c_str(), "r");
         ASSERT_NE(fgets(first, sizeof first, attach), nullptr);
         pclose(attach);
         const std::string loop = std::string(first).substr(0, std::string(first).size() - 1);
         ASSERT_TRUE(shell("mount " + loop + " " + mountPoint));
         const std::string dst = s.layLinkedFile(mountPoint);
         // Two names (see layLinkedFile): an XFS file is patched by a clone otherwise.
         const Outcome killed =
             s.run({"patch", "src", "0-15,16-31", dst, "70000,200000"}, "SHIM_AT_WRITE=3", "kill");
         EXPECT_EQ(killed.status, 128 + SIGKILL);
         // Mounted again from another loop device, as after a restart that numbers disks
         // differently; the first one stays taken.
         ASSERT_TRUE(shell("umount " + mountPoint));
         char second[64] = {};
         attach = popen(("losetup -f --show " + image).c_str(), "r");
         ASSERT_NE(fgets(second, sizeof second, attach), nullptr);
         pclose(attach);
         const std::string other = std::string(second).substr(0, std::string(second).size() - 1);
         EXPECT_NE(other, loop);
         ASSERT_TRUE(shell("mount " + other + " " + mountPoint));
         EXPECT_EQ(s.run({"copy", dst, "0-9", s.files.pathOf("probe")}).status, 0);
         EXPECT_TRUE(bytesOf(dst) == s.old);
         EXPECT_TRUE(s.liveJournals().empty());
         shell("umount " + mountPoint + "; losetup -d " + other + "; losetup -d " + loop);
     },
     true},
    {"NewFileOnAReusedInodeIsNeverTakenForTheOld",
     [](Stage& s) {
         // ext4 with 128-byte inodes keeps no birth time.
         const std::string image = s.state.pathOf("ext4.img");
         const std::string mountPoint = s.state.pathOf("mnt");
         ASSERT_TRUE(shell("truncate -s 64M " + image + " && mkfs.ext4 -q -I 128 " + image +
                           " && mkdir " + mountPoint + " && mount -o loop " + image + " " +
                           mountPoint));
         const std::string dst = s.layLinkedFile(mountPoint);
         ASSERT_EQ(chmod(dst.c_str(), 04755), 0);
         struct stat before {};
         stat(dst.c_str(), &before);
         s.run({"patch", "src", "0-15,16-31", dst, "70000,200000"}, "SHIM_AT_WRITE=3", "kill");
         // The file goes; another one, holding the torn bytes, takes its inode.
         const std::string torn = mountPoint + "/torn";
         ASSERT_TRUE(shell("cp " + dst + " " + torn + " && rm " + dst + " " + mountPoint +
                           "/alias && cp " + torn + " " + dst + " && rm " + torn));
         struct stat after {};
         stat(dst.c_str(), &after);
         if (after.st_ino != before.st_ino) {
             shell("umount " + mountPoint);
             GTEST_SKIP() << "the new file did not get the old inode";
         }
         s.give(dst);
         const std::string bytes = bytesOf(dst);
         EXPECT_EQ(bytes.size(), s.old.size());
         EXPECT_EQ(s.run({"copy", dst, "0-9", s.files.pathOf("probe")}).status, 0);
         struct stat now {};
         stat(dst.c_str(), &now);
         EXPECT_EQ(now.st_mode & 07777, after.st_mode & 07777)
             << "the old file's mode was put on the new one";
         EXPECT_TRUE(bytesOf(dst) == bytes) << "the old file's bytes were written into the new one";
         shell("umount " + mountPoint);
     },
     true},
    {"WithoutALastingIdentityTheJournalIsBoundToItsPath",
     [](Stage& s) {
         // ramfs keeps neither a generation in its file handles nor a birth time.
         const std::string ram = s.state.pathOf("ram");
         ASSERT_EQ(mkdir(ram.c_str(), 0755), 0);
         ASSERT_TRUE(shell("mount -t ramfs ramfs " + ram));
         const std::string dst = s.layLinkedFile(ram);
         const Outcome killed =
             s.run({"patch", "src", "0-15,16-31", dst, "70000,200000"}, "SHIM_AT_WRITE=3", "kill");
         EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.output;
         // Through the other name it may be another file: the run fails and keeps the journal.
         const Outcome other = s.run({"copy", ram + "/alias", "0-9", s.files.pathOf("probe")});
         EXPECT_EQ(other.status, 1) << other.output;
         EXPECT_NE(other.output.find("may have been left half-written"), std::string::npos)
             << other.output;
         EXPECT_EQ(s.liveJournals().size(), 1u);
         // Through its own name it is put back.
         EXPECT_EQ(s.run({"copy", dst, "0-9", s.files.pathOf("probe")}).status, 0);
         EXPECT_TRUE(bytesOf(dst) == s.old);
         EXPECT_TRUE(s.liveJournals().empty());
         shell("umount " + ram);
     },
     true},
    {"AnotherStateFolderFollowsTheMarkToTheJournal",
     [](Stage& s) {
         s.killHalfway();
         // A cron job, a service or another login of the same user: another state folder.
         ScratchFolder elsewhere;
         s.give(elsewhere.path);
         Invocation call = s.invocation({"copy", "dst", "0-99", "probe"}, s.files.path);
         call.environment = {"LC_ALL=C.UTF-8", "XDG_STATE_HOME=" + elsewhere.path,
                             "HOME=/nonexistent"};
         const Outcome read = runByterange(call);
         EXPECT_EQ(read.status, 0) << read.output;
         EXPECT_TRUE(s.files.read("dst") == s.old);
         EXPECT_TRUE(s.liveJournals().empty());
     }},
    {"CopyOfAHalfWrittenFileIsRefusedUntilItsMarkIsRemoved",
     [](Stage& s) {
         s.killHalfway();
         const std::string torn = s.files.read("dst");
         // cp -a copies the mark, and the copy is another file.
         ASSERT_TRUE(shell("cp -a " + s.files.pathOf("dst") + " " + s.files.pathOf("copy")));
         const Outcome copy = s.read("copy");
         EXPECT_EQ(copy.status, 1) << copy.output;
         EXPECT_NE(copy.output.find("copy: left half-written by an interrupted run"),
                   std::string::npos)
             << copy.output;
         EXPECT_NE(copy.output.find("is another file's"), std::string::npos) << copy.output;
         EXPECT_NE(copy.output.find("`setfattr -x user.byterange.pending copy`"), std::string::npos)
             << copy.output;
         EXPECT_EQ(copy.output.find("next run"), std::string::npos) << copy.output;
         EXPECT_TRUE(s.files.read("copy") == torn);
         // The original is put back as ever; the copy, its mark removed as the message says,
         // is the user's to judge.
         EXPECT_EQ(s.read().status, 0);
         EXPECT_TRUE(s.files.read("dst") == s.old);
         ASSERT_EQ(removexattr(s.files.pathOf("copy").c_str(), "user.byterange.pending"), 0);
         EXPECT_EQ(s.read("copy").status, 0);
     }},
    {"VoidJournalBesideTheMarkIsRefused",
     [](Stage& s) {
         // What a twin of the disk leaves: its file, rolled back, voided the journal that the
         // original's mark names.
         s.killHalfway();
         const std::vector<std::string> journals = s.liveJournals();
         ASSERT_EQ(journals.size(), 1u);
         ASSERT_TRUE(shell("dd if=/dev/zero of=" + journals[0] +
                           " bs=512 count=1 conv=notrunc status=none"));
         const std::string torn = s.files.read("dst");
         expectRefused(s.read(), journals[0] + ", is void");
         EXPECT_TRUE(s.files.read("dst") == torn);
     }},
    {"PlantedMarksAreRefusedAndNameNoRunThatDoesNotExist",
     [](Stage& s) {
         // A mark in the current layout: magic, user, the path's length, a token, the path.
         auto mark = [](std::uint32_t user, const std::string& journal) {
             std::string bytes("BRMARK1", 8);
             bytes.append(reinterpret_cast<const char*>(&user), 4);
             const auto length = static_cast<std::uint32_t>(journal.size());
             bytes.append(reinterpret_cast<const char*>(&length), 4);
             bytes.append(16, '\x5a');
             return bytes += journal;
         };
         const std::string dst = s.files.pathOf("dst");
         auto plant = [&](const std::string& bytes) {
             ASSERT_EQ(
                 setxattr(dst.c_str(), "user.byterange.pending", bytes.data(), bytes.size(), 0), 0);
         };
         for (const std::uint32_t user : {std::uint32_t{4242}, std::uint32_t(s.actor.uid)}) {
             plant(mark(user, "/nonexistent/4242.journal"));
             const Outcome refused = s.read();
             expectRefused(refused, "/nonexistent/4242.journal, is not there");
             EXPECT_EQ(refused.output.find("next run"), std::string::npos) << refused.output;
         }
         // A device is never opened as a journal, and a path that would act on a terminal
         // makes no mark at all.
         plant(mark(s.actor.uid, "/dev/null"));
         expectRefused(s.read(), "/dev/null, is no journal of this user's");
         plant(mark(s.actor.uid, "/tmp/\x1b]0;x\x07.journal"));
         EXPECT_NE(s.read().output.find("that no run of byterange wrote"), std::string::npos);
         // Its own journal, named by a mark with another token.
         ASSERT_EQ(removexattr(dst.c_str(), "user.byterange.pending"), 0);
         s.killHalfway();
         const std::vector<std::string> journals = s.liveJournals();
         ASSERT_EQ(journals.size(), 1u);
         plant(mark(s.actor.uid, journals[0]));
         expectRefused(s.read(), "is another run's");
         EXPECT_EQ(s.liveJournals().size(), 1u);
         plant("not a mark");
         const Outcome garbage = s.read();
         EXPECT_EQ(garbage.status, 1) << garbage.output;
         EXPECT_NE(garbage.output.find("that no run of byterange wrote"), std::string::npos)
             << garbage.output;
         ASSERT_EQ(s.files.read("dst") == s.old, false);
     }},
    {"TwinOfTheDiskNeverLeavesTheOriginalReadAsWhole",
     [](Stage& s) {
         const std::string image = s.state.pathOf("ext4.img");
         const std::string twinImage = s.state.pathOf("twin.img");
         const std::string mountPoint = s.state.pathOf("mnt");
         const std::string twinPoint = s.state.pathOf("twin");
         ASSERT_TRUE(shell("truncate -s 64M " + image + " && mkfs.ext4 -q " + image + " && mkdir " +
                           mountPoint + " " + twinPoint + " && mount -o loop " + image + " " +
                           mountPoint));
         const std::string dst = s.layLinkedFile(mountPoint);
         s.run({"patch", "src", "0-15,16-31", dst, "70000,200000"}, "SHIM_AT_WRITE=3", "kill");
         const std::string torn = bytesOf(dst);
         // A copy of the disk (a snapshot, a restored backup) mounted beside it: the same file
         // system, inodes and generations, and the same mark.
         ASSERT_TRUE(shell("sync -f " + dst + " && cp " + image + " " + twinImage +
                           " && mount -o loop " + twinImage + " " + twinPoint));
         const Outcome twin = s.run({"copy", twinPoint + "/dst", "0-9", s.files.pathOf("probe")});
         EXPECT_EQ(twin.status, 0) << twin.output;
         EXPECT_TRUE(bytesOf(twinPoint + "/dst") == s.old);
         // The journal went to the twin: the original is refused, never read as whole.
         const Outcome original = s.run({"copy", dst, "0-9", s.files.pathOf("probe")});
         EXPECT_EQ(original.status, 1) << original.output;
         EXPECT_NE(original.output.find("is void"), std::string::npos) << original.output;
         EXPECT_TRUE(bytesOf(dst) == torn);
         shell("umount " + twinPoint + "; umount " + mountPoint);
     },
     true},
    {"SetIdBitsGoBackOnlyToTheSameOwnerAndGroup",
     [](Stage& s) {
         ASSERT_EQ(link(s.files.pathOf("dst").c_str(), s.files.pathOf("alias").c_str()), 0);
         ASSERT_EQ(chmod(s.files.pathOf("dst").c_str(), 04755), 0);
         s.killHalfway();
         // Given to another group since (root could also give it to another owner).
         ASSERT_EQ(chown(s.files.pathOf("dst").c_str(), s.actor.uid, 54323), 0);
         ASSERT_EQ(chmod(s.files.pathOf("dst").c_str(), 0664), 0);
         expectRefused(s.read(), "owner or group changed");
         EXPECT_EQ(s.liveJournals().size(), 1u);
     }},
};

class JournalOwnership : public ::testing::TestWithParam<std::tuple<Actor, OwnershipCase>> {};

TEST_P(JournalOwnership, EndsOldOrNewOrFailsNamingTheFile) {
    const auto& [actor, c] = GetParam();
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as root and as another user";
    }
    if (!shell("command -v setpriv >/dev/null")) {
        GTEST_SKIP() << "needs setpriv (util-linux)";
    }
    if (c.mounts && !canMount()) {
        GTEST_SKIP() << "needs losetup, mkfs.ext4, mkfs.xfs and a free loop device";
    }
    if (c.privateMounts && !canMountPrivately()) {
        GTEST_SKIP() << "cannot make a mount namespace and mount in it here";
    }
    Stage setup(actor);
    // The cases stop runs with the call shim: where it cannot be loaded for this actor (a build
    // in a folder only root may enter, such as /root), a run would go on unstopped.
    if (setup.run({"copy", "src", "0-0", "probe"}, "SHIM_AT_WRITE=1", "kill").status !=
        128 + SIGKILL) {
        GTEST_SKIP() << "the call shim cannot stop this actor's runs here";
    }
    std::remove(setup.files.pathOf("probe").c_str());
    c.steps(setup);
}

INSTANTIATE_TEST_SUITE_P(Cases, JournalOwnership,
                         ::testing::Combine(::testing::ValuesIn(actors),
                                            ::testing::ValuesIn(cases)),
                         [](const auto& info) {
                             return std::string(std::get<1>(info.param).name) + "As" +
                                    std::get<0>(info.param).name;
                         });

} // namespace
} // namespace byterange::testing
