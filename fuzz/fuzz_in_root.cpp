// Differential check of the in-root resolver: the kernel's lookup alone (openat2 with
// RESOLVE_IN_ROOT), the walk, and the route Auto (openat2 refusing links, the walk for a path that
// meets one or holds "..") must reach the same entry (st_dev, st_ino) or fail with the same errno,
// and every entry reached lies inside the root. One user (the fuzzer's) makes every entry, so the
// owner rule for links and ".." never refuses a step and the kernel's lookup stays the reference.
// LookupEntry is compared too: the same directory, name and entry (its status, and the O_PATH
// descriptor it opens of it), or a failure of the same class (LookupErrorCode).
// The input is text, one line each:
//   d PATH          a directory          f PATH   a file
//   l PATH TARGET   a link (any text)    ? PATH   a lookup, of all of PATH and of its parent
// PATHs of the tree are names joined by "/", made through descriptors without following links;
// lines that do not fit are skipped. Beside the root, "outside" holds the same few names, so that
// an escape would find an entry to report. A kernel lookup that renames elsewhere in the system
// kept interrupting (EAGAIN) is not compared.
#include "in_root.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using QRIX::PkgUtils::detail::EntryOpen;
using QRIX::PkgUtils::detail::InRootRoute;
using QRIX::PkgUtils::detail::LookupEntry;
using QRIX::PkgUtils::detail::LookupErrorCode;
using QRIX::PkgUtils::detail::LookupHandle;
using QRIX::PkgUtils::detail::LookupPolicy;
using QRIX::PkgUtils::detail::OpenDirInRoot;
using QRIX::PkgUtils::detail::ParentAndName;
using QRIX::PkgUtils::detail::ResolveParent;
using QRIX::PkgUtils::detail::UniqueFd;

namespace {

constexpr size_t kMaxLines = 64;

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

struct Fixture {
    std::string base;
    std::string root;

    Fixture()
    {
        std::string pattern = (fs::temp_directory_path() / "qrixfuzz.XXXXXX").string();
        Check(mkdtemp(pattern.data()) != nullptr);
        base = fs::canonical(pattern).string();
        root = base + "/root";
        for (const char *dir : {"outside", "outside/a", "outside/b", "outside/a/b"})
            fs::create_directories(base + "/" + dir);
        fs::create_directory_symlink(base + "/outside", base + "/outside/l");
    }
    ~Fixture() { fs::remove_all(base); }
};

const Fixture &TheFixture()
{
    static const Fixture fixture;
    return fixture;
}

using Identity = std::pair<dev_t, ino_t>;

Identity IdentityOf(int fd)
{
    struct stat st {};
    Check(fstat(fd, &st) == 0);
    return {st.st_dev, st.st_ino};
}

// The parent of a tree entry, reached by plain names only, links never followed; and the name.
bool OpenTreeParent(int rootFd, std::string_view path, UniqueFd &dir, std::string &name)
{
    dir.Reset(fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    size_t pos = 0;
    while (true) {
        const size_t slash = path.find('/', pos);
        name = std::string(path.substr(pos, slash == std::string_view::npos ? slash : slash - pos));
        if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos)
            return false;
        if (slash == std::string_view::npos)
            return true;
        dir.Reset(openat(dir.Get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir)
            return false;
        pos = slash + 1;
    }
}

void MakeEntry(int rootFd, char kind, std::string_view rest)
{
    std::string_view path = rest;
    std::string target;
    if (kind == 'l') {
        const size_t space = rest.find(' ');
        if (space == std::string_view::npos)
            return;
        path = rest.substr(0, space);
        target = std::string(rest.substr(space + 1));
        if (target.empty() || target.find('\0') != std::string::npos)
            return;
    }
    UniqueFd dir;
    std::string name;
    if (!OpenTreeParent(rootFd, path, dir, name))
        return;
    if (kind == 'd')
        mkdirat(dir.Get(), name.c_str(), 0755);
    else if (kind == 'f')
        UniqueFd(openat(dir.Get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    else
        symlinkat(target.c_str(), dir.Get(), name.c_str());
}

// Every directory of the tree, the root included, links not followed.
std::set<Identity> DirectoriesInside(const std::string &root)
{
    std::set<Identity> inside;
    struct stat st {};
    Check(stat(root.c_str(), &st) == 0);
    inside.insert({st.st_dev, st.st_ino});
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        if (lstat(entry.path().c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            inside.insert({st.st_dev, st.st_ino});
    }
    return inside;
}

struct Outcome {
    bool ok = false;
    int error = 0;
    Identity entry{}; // the directory reached
    std::string name;
    Identity found{};   // LookupEntry: the entry in it
    bool raced = false; // failed with EAGAIN: retries after racing renames ran out

    bool operator==(const Outcome &other) const
    {
        return ok == other.ok && error == other.error && entry == other.entry &&
               name == other.name && found == other.found;
    }
};

Outcome OpenDir(int rootFd, const std::string &path, InRootRoute route)
{
    Outcome outcome;
    UniqueFd dir;
    errno = 0;
    outcome.ok = OpenDirInRoot(rootFd, path, dir, route);
    if (outcome.ok)
        outcome.entry = IdentityOf(dir.Get());
    else
        outcome.error = errno;
    outcome.raced = outcome.error == EAGAIN;
    return outcome;
}

Outcome Parent(int rootFd, const std::string &path, InRootRoute route)
{
    Outcome outcome;
    ParentAndName parent;
    errno = 0;
    outcome.ok = ResolveParent(rootFd, path, parent, route);
    if (outcome.ok) {
        outcome.entry = IdentityOf(parent.dir.Get());
        outcome.name = parent.name;
    } else {
        outcome.error = errno;
    }
    outcome.raced = outcome.error == EAGAIN;
    return outcome;
}

// The error of a failed LookupEntry is its class, the library's code for it.
Outcome Entry(int rootFd, const std::string &path, InRootRoute route)
{
    Outcome outcome;
    LookupPolicy policy;
    policy.route = route;
    policy.open = EntryOpen::Path;
    LookupHandle handle;
    errno = 0;
    outcome.ok = LookupEntry(rootFd, path, policy, handle);
    if (!outcome.ok) {
        outcome.error = LookupErrorCode(errno);
        outcome.raced = errno == EAGAIN;
        return outcome;
    }
    outcome.entry = IdentityOf(handle.dir.Get());
    outcome.name = handle.name;
    outcome.found = {handle.status.st_dev, handle.status.st_ino};
    Check(IdentityOf(handle.fd.Get()) == outcome.found);
    return outcome;
}

void Print(const char *route, const Outcome &outcome)
{
    std::fprintf(stderr, "  %s: %s error %d entry %lu:%lu name \"%s\" found %lu:%lu\n", route,
                 outcome.ok ? "ok" : "failed", outcome.error,
                 static_cast<unsigned long>(outcome.entry.first),
                 static_cast<unsigned long>(outcome.entry.second), outcome.name.c_str(),
                 static_cast<unsigned long>(outcome.found.first),
                 static_cast<unsigned long>(outcome.found.second));
}

void Compare(const char *what, const std::string &path, const Outcome &kernel,
             const char *routeName, const Outcome &other, const std::set<Identity> &inside)
{
    // The kernel gives up on ".." with EAGAIN whenever renames anywhere in the system keep
    // racing with it (its retries ran out); that says nothing about the two routes.
    if (kernel.raced)
        return;
    if (!(kernel == other)) {
        std::fprintf(stderr, "%s of \"%s\" differs:\n", what, path.c_str());
        Print("kernel", kernel);
        Print(routeName, other);
        std::abort();
    }
    Check(!kernel.ok || inside.count(kernel.entry) == 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const Fixture &fixture = TheFixture();
    fs::remove_all(fixture.root);
    Check(mkdir(fixture.root.c_str(), 0755) == 0);
    const UniqueFd rootFd(open(fixture.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    Check(rootFd.IsValid());

    const std::string_view input(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> lookups;
    size_t pos = 0;
    for (size_t line = 0; line < kMaxLines && pos < input.size(); ++line) {
        const size_t end = std::min(input.find('\n', pos), input.size());
        const std::string_view text = input.substr(pos, end - pos);
        pos = end + 1;
        if (text.size() < 2 || text[1] != ' ')
            continue;
        if (text[0] == '?')
            lookups.emplace_back(text.substr(2));
        else if (text[0] == 'd' || text[0] == 'f' || text[0] == 'l')
            MakeEntry(rootFd.Get(), text[0], text.substr(2));
    }

    const std::set<Identity> inside = DirectoriesInside(fixture.root);
    for (const std::string &path : lookups) {
        const Outcome kernelDir = OpenDir(rootFd.Get(), path, InRootRoute::Kernel);
        const Outcome kernelParent = Parent(rootFd.Get(), path, InRootRoute::Kernel);
        const Outcome kernelEntry = Entry(rootFd.Get(), path, InRootRoute::Kernel);
        for (const auto &[name, route] :
             {std::pair{"walk", InRootRoute::Walk}, std::pair{"auto", InRootRoute::Auto}}) {
            Compare("OpenDirInRoot", path, kernelDir, name, OpenDir(rootFd.Get(), path, route),
                    inside);
            Compare("ResolveParent", path, kernelParent, name, Parent(rootFd.Get(), path, route),
                    inside);
            Compare("LookupEntry", path, kernelEntry, name, Entry(rootFd.Get(), path, route),
                    inside);
        }
    }
    return 0;
}
