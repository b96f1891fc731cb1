#include "transaction_support.h"

#include <qrix/platform/core.h>

#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace transactiontest {

bool EntryState::operator==(const EntryState &other) const
{
    return mode == other.mode && uid == other.uid && gid == other.gid && ino == other.ino &&
           data == other.data;
}

void PrintTo(const EntryState &state, std::ostream *out)
{
    *out << "{mode " << std::oct << state.mode << std::dec << ", " << state.uid << ":" << state.gid
         << ", ino " << state.ino << ", " << state.data.size() << " bytes \""
         << state.data.substr(0, 32) << "\"}";
}

EntryState StateOf(const std::string &path)
{
    EntryState state;
    struct stat status = {};
    if (lstat(path.c_str(), &status) != 0)
        return state;
    state.mode = status.st_mode;
    state.uid = status.st_uid;
    state.gid = status.st_gid;
    state.ino = status.st_ino;
    if (S_ISREG(status.st_mode)) {
        state.data = qrixtest::ReadFile(path);
    } else if (S_ISLNK(status.st_mode)) {
        char target[4096] = {};
        const ssize_t length = readlink(path.c_str(), target, sizeof target);
        state.data.assign(target, length > 0 ? static_cast<std::size_t>(length) : 0);
    }
    return state;
}

namespace {

void Walk(const std::string &dir, const std::string &prefix,
          const std::function<void(const std::string &, const std::string &)> &visit)
{
    DIR *stream = opendir(dir.c_str());
    if (!stream)
        return;
    std::vector<std::string> names;
    while (const dirent *entry = readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(stream);
    for (const std::string &name : names) {
        const std::string path = dir + "/" + name;
        const std::string rel = prefix.empty() ? name : prefix + "/" + name;
        visit(path, rel);
        struct stat status = {};
        if (lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
            Walk(path, rel, visit);
    }
}

} // namespace

TreeSnapshot Snapshot(const std::string &dir)
{
    TreeSnapshot tree;
    Walk(dir, "",
         [&](const std::string &path, const std::string &rel) { tree[rel] = StateOf(path); });
    return tree;
}

std::vector<std::string> EntriesBelow(const std::string &dir)
{
    std::vector<std::string> found;
    Walk(dir, "", [&](const std::string &, const std::string &rel) { found.push_back(rel); });
    return found;
}

bool FileHolds(const std::string &path, const std::string &data)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string content(data.size() + 1, '\0');
    std::size_t total = 0;
    ssize_t got = 0;
    while ((got = read(fd, &content[total], content.size() - total)) > 0)
        total += static_cast<std::size_t>(got);
    close(fd);
    return got == 0 && total == data.size() && content.compare(0, total, data) == 0;
}

bool IsStagingName(const std::string &name)
{
    static const std::string prefix = ".qrix-stage.";
    if (name.size() != prefix.size() + 16 || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    return name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

std::vector<std::string> StagingEntries(const std::string &dir)
{
    std::vector<std::string> found;
    Walk(dir, "", [&](const std::string &, const std::string &rel) {
        const std::size_t slash = rel.rfind('/');
        if (IsStagingName(slash == std::string::npos ? rel : rel.substr(slash + 1)))
            found.push_back(rel);
    });
    return found;
}

std::string Hex(int code)
{
    char text[16] = {};
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned int>(code));
    return text;
}

void RootFixture::SetUp()
{
    root_ = temp_ / "root";
    outside_ = temp_ / "outside";
    for (const std::string &dir :
         {root_, root_ + "/etc", root_ + "/bin", temp_ / "src", outside_, outside_ + "/dir"})
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
    qrixtest::WriteFile(RootPath("etc/old.conf"), "old\n", 0644);
    ASSERT_EQ(symlink("old.conf", RootPath("etc/link").c_str()), 0);
    qrixtest::WriteFile(outside_ + "/victim", "victim\n", 0640);
    qrixtest::WriteFile(outside_ + "/dir/victim", "victim in dir\n", 0600);
    newConf_ = Source("new.conf", "new\n");
    ASSERT_TRUE(root.Open(root_)) << Hex(QXCErrGet());
}

std::string RootFixture::Source(const std::string &name, const std::string &content)
{
    const std::string path = temp_ / ("src/" + name);
    qrixtest::WriteFile(path, content, 0644);
    return path;
}

} // namespace transactiontest
