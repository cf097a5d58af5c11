// End-to-end tests of what a file is besides its bytes: owner, group, mode with its set-id
// bits, access control list, extended attributes of every namespace and file capabilities
// are the same after a copy onto the file and after a patch of it, whoever runs the program.
// Only root can give files to other users, so these tests need root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "e2e/run_program.h"
#include "support/scratch_folder.h"

namespace byterange::testing {
namespace {

// Who runs the program: root, or a user with a group and supplementary groups.
struct User {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string groups; // for setpriv --groups; empty: none
};

const User root{};

struct MetadataCase {
    const char* name;
    User user;
    uid_t owner;
    gid_t group;
    mode_t mode;
    // The folder gives new files its group (set-group-ID) and belongs to this group; none: 0.
    gid_t setGroupIdFolder = 0;
    std::vector<std::string> aclEntries = {}; // for setfacl -m
    std::vector<std::pair<std::string, std::string>> attributes = {};
    const char* capability = nullptr; // for setcap
    // The user cannot give a new file everything the old one has: it must stay the same file.
    bool sameInode = false;
    // Writing would clear what the user cannot restore: the run must refuse, changing nothing.
    bool refused = false;
    // A default access control list of the folder, which new files there inherit.
    const char* folderDefaultAcl = nullptr;
};

void PrintTo(const MetadataCase& c, std::ostream* out) {
    *out << c.name;
}

// Everything about a file that must survive a write, besides its bytes: the access control
// list and the capabilities are extended attributes too (system.posix_acl_access,
// security.capability), so the attribute map compares them byte for byte.
struct Metadata {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
    ino_t inode = 0;
    std::map<std::string, std::string> attributes;

    bool operator==(const Metadata&) const = default;
};

Metadata metadataOf(const std::string& path) {
    Metadata metadata;
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    metadata.owner = info.st_uid;
    metadata.group = info.st_gid;
    metadata.mode = info.st_mode & 07777;
    metadata.inode = info.st_ino;
    char names[4096];
    const ssize_t length = llistxattr(path.c_str(), names, sizeof names);
    EXPECT_GE(length, 0) << path;
    for (ssize_t at = 0; at < length;) {
        const std::string name(names + at);
        char value[4096];
        const ssize_t size = lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
        EXPECT_GE(size, 0) << name;
        metadata.attributes[name] =
            std::string(value, static_cast<std::size_t>(std::max<ssize_t>(size, 0)));
        at += static_cast<ssize_t>(name.size()) + 1;
    }
    return metadata;
}

std::ostream& operator<<(std::ostream& out, const Metadata& metadata) {
    out << metadata.owner << ":" << metadata.group << " " << std::oct << metadata.mode << std::dec
        << " inode " << metadata.inode;
    for (const auto& [name, value] : metadata.attributes) {
        out << " " << name << "(" << value.size() << " bytes)";
    }
    return out;
}

void shell(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The file as the case describes it; the order matters, since a change of owner clears the
// set-id bits and capabilities.
void makeFile(const ScratchFolder& scratch, const MetadataCase& c) {
    const std::string path = scratch.pathOf("f");
    scratch.write("f", "0123456789abcdefghij");
    ASSERT_EQ(chown(path.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    for (const std::string& entry : c.aclEntries) {
        shell("setfacl -m " + entry + " " + path);
    }
    for (const auto& [name, value] : c.attributes) {
        ASSERT_EQ(setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << name;
    }
    if (c.capability != nullptr) {
        shell(std::string("setcap ") + c.capability + " " + path);
    }
}

Invocation asUser(const User& user, const std::string& folder, std::vector<std::string> arguments) {
    Invocation invocation{std::move(arguments)};
    invocation.folder = folder;
    if (user.uid != 0) {
        invocation.wrapper = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid),
                              "--regid=" + std::to_string(user.gid),
                              user.groups.empty() ? "--clear-groups" : "--groups=" + user.groups};
    }
    return invocation;
}

class FileMetadata : public ::testing::TestWithParam<MetadataCase> {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to give files to other users";
        }
        if (std::system("command -v setfacl setcap setpriv >/dev/null") != 0) {
            GTEST_SKIP() << "needs setfacl (acl), setcap (libcap2-bin) and setpriv (util-linux)";
        }
    }
};

TEST_P(FileMetadata, KeptByCopyAndByPatch) {
    const MetadataCase& c = GetParam();
    struct Command {
        std::vector<std::string> arguments;
        std::string bytes; // of the file afterwards
    };
    const Command commands[] = {
        {{"byterange", "copy", "src", "0-19", "f"}, "ABCDEFGHIJKLMNOPQRST"},
        {{"byterange", "patch", "src", "0-3", "f", "6"}, "012345ABCDabcdefghij"},
    };
    for (const Command& command : commands) {
        const std::string what = command.arguments[1];
        ScratchFolder scratch;
        // Open to everyone, so that the ordinary users can make new files beside the file.
        ASSERT_EQ(chmod(scratch.path.c_str(), 0777), 0);
        if (c.setGroupIdFolder != 0) {
            ASSERT_EQ(chown(scratch.path.c_str(), 0, c.setGroupIdFolder), 0);
            ASSERT_EQ(chmod(scratch.path.c_str(), 02777), 0);
        }
        scratch.write("src", "ABCDEFGHIJKLMNOPQRST");
        ASSERT_EQ(chmod(scratch.pathOf("src").c_str(), 0644), 0);
        makeFile(scratch, c);
        if (c.folderDefaultAcl != nullptr) {
            shell(std::string("setfacl -d -m ") + c.folderDefaultAcl + " " + scratch.path);
        }
        const Metadata before = metadataOf(scratch.pathOf("f"));
        ASSERT_EQ(before.mode, c.mode) << "the file was not made as the case says";

        const Outcome outcome = runByterange(asUser(c.user, scratch.path, command.arguments));
        Metadata after = metadataOf(scratch.pathOf("f"));
        if (c.refused) {
            EXPECT_EQ(outcome.status, 1) << what << ": " << outcome.output;
            EXPECT_NE(outcome.output.find("f: Operation not permitted"), std::string::npos)
                << what << ": " << outcome.output;
            EXPECT_EQ(scratch.read("f"), "0123456789abcdefghij") << what;
        } else {
            EXPECT_EQ(outcome.status, 0) << what << ": " << outcome.output;
            EXPECT_EQ(scratch.read("f"), command.bytes) << what;
        }
        if (!c.sameInode && !c.refused) {
            after.inode = before.inode; // a replacement is a new file
        }
        EXPECT_EQ(after, before) << what;
        // Nothing left beside the file: no temporary, no journal.
        EXPECT_EQ(scratch.entries().size(), 2u) << what;
    }
}

// Ordinary users, by number alone (no account is needed): 1001, a member of group 1000 or of
// no other group, and 65534, nobody.
const User memberOfStaff{1001, 1001, "1000"};
const User loner{1001, 1001, ""};
const User nobody{65534, 65534, ""};

// A row per case, its fields named; laid out by hand.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, FileMetadata,
    ::testing::Values(
        MetadataCase{.name = "RootKeepsSetUserIdOfAnotherOwner",
                     .user = root, .owner = 65534, .group = 65534, .mode = 04755,
                     .attributes = {{"user.note", "hello"}, {"trusted.origin", "build 7"}}},
        MetadataCase{.name = "RootKeepsSetGroupIdAndNamedAclEntries",
                     .user = root, .owner = 1000, .group = 1000, .mode = 02770,
                     .aclEntries = {"u:65534:rw", "g:65534:r", "m::rwx"}},
        MetadataCase{.name = "RootKeepsCapabilityAndSecurityAttribute",
                     .user = root, .owner = 0, .group = 0, .mode = 0755,
                     .attributes = {{"security.note", "label"}, {"user.type", "program"}},
                     .capability = "cap_net_raw+ep"},
        MetadataCase{.name = "RootFileInSetGroupIdFolderKeepsItsGroup",
                     .user = root, .owner = 0, .group = 0, .mode = 0640,
                     .setGroupIdFolder = 65534},
        MetadataCase{.name = "FileWithoutAclInFolderWithDefaultAcl",
                     .user = root, .owner = 0, .group = 0, .mode = 0600,
                     .folderDefaultAcl = "u:65534:rwx"},
        MetadataCase{.name = "GroupMemberCannotTakeOwnershipSoWritesInPlace",
                     .user = memberOfStaff, .owner = 1000, .group = 1000, .mode = 0664,
                     .aclEntries = {"u:65534:r"}, .attributes = {{"user.note", "hello"}},
                     .sameInode = true},
        MetadataCase{.name = "AclEntryGrantsWritingToAnotherOwnersFile",
                     .user = nobody, .owner = 1000, .group = 1000, .mode = 0660,
                     .aclEntries = {"u:65534:rw"}, .attributes = {{"user.note", "hello"}},
                     .sameInode = true},
        MetadataCase{.name = "OwnerKeepsGroupInSetGroupIdFolder",
                     .user = loner, .owner = 1001, .group = 1001, .mode = 0640,
                     .setGroupIdFolder = 65534},
        MetadataCase{.name = "OwnerOutsideTheFilesGroupWritesInPlace",
                     .user = loner, .owner = 1001, .group = 65534, .mode = 0640,
                     .attributes = {{"user.note", "hello"}}, .sameInode = true},
        MetadataCase{.name = "OwnerKeepsSetGroupIdOfOwnGroup",
                     .user = memberOfStaff, .owner = 1001, .group = 1000, .mode = 02750},
        // Its group is the run's effective group and no supplementary one (setpriv
        // --clear-groups, a container's --user 1001:1001): a member all the same.
        MetadataCase{.name = "OwnerKeepsSetGroupIdOfItsEffectiveGroup",
                     .user = loner, .owner = 1001, .group = 1001, .mode = 02750},
        MetadataCase{.name = "OwnerOutsideTheGroupCannotWriteSetGroupIdFile",
                     .user = loner, .owner = 1001, .group = 65534, .mode = 02750,
                     .sameInode = true, .refused = true},
        MetadataCase{.name = "NonOwnerCannotWriteSetIdFileWithoutClearingIt",
                     .user = memberOfStaff, .owner = 1000, .group = 1000, .mode = 06775,
                     .sameInode = true, .refused = true}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

} // namespace
} // namespace byterange::testing
