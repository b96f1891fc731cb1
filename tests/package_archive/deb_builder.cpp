/*
 * Builds Debian package files as byte strings in memory. DebBytes makes the control entries, has
 * TarBytes turn them and the data entries into two tar streams, and hands both to ArBytes, which
 * lays members end to end behind ar headers. Inside TarBytes, libarchive pushes its output through
 * Append into one local string. Paths, types and sizes are not checked here, so malformed packages
 * can be built too.
 */
#include "deb_builder.h"

#include <archive.h>
#include <archive_entry.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace qrixtest {

namespace {

// Returning the full size tells libarchive that the whole block was taken; a smaller count would
// mean a partial write.
la_ssize_t Append(archive *, void *out, const void *data, size_t size)
{
    static_cast<std::string *>(out)->append(static_cast<const char *>(data), size);
    return static_cast<la_ssize_t>(size);
}

// Returns void because ASSERT_EQ needs it; a failure ends only this function, and TarBytes carries
// on. Any name not listed, "none" included, adds no compression.
void AddFilter(archive *writer, const std::string &compression)
{
    int status = ARCHIVE_OK;
    if (compression == "gz")
        status = archive_write_add_filter_gzip(writer);
    else if (compression == "xz")
        status = archive_write_add_filter_xz(writer);
    else if (compression == "zst")
        status = archive_write_add_filter_zstd(writer);
    else if (compression == "bz2")
        status = archive_write_add_filter_bzip2(writer);
    else
        status = archive_write_add_filter_none(writer);
    ASSERT_EQ(status, ARCHIVE_OK) << compression;
}

unsigned int TypeBits(char type)
{
    switch (type) {
    case 'd':
        return AE_IFDIR;
    case 'l':
        return AE_IFLNK;
    case 'p':
        return AE_IFIFO;
    case 'c':
        return AE_IFCHR;
    default:
        return AE_IFREG;
    }
}

} // namespace

std::string TarBytes(const std::vector<TarEntry> &entries, const std::string &compression)
{
    std::string out;
    archive *writer = archive_write_new();
    AddFilter(writer, compression);
    archive_write_set_format_gnutar(writer);
    // A value of 1 stops libarchive from padding the final output block to full block size.
    archive_write_set_bytes_in_last_block(writer, 1);
    archive_write_open(writer, &out, nullptr, Append, nullptr);
    for (const TarEntry &e : entries) {
        archive_entry *entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_uid(entry, e.uid);
        archive_entry_set_gid(entry, e.gid);
        archive_entry_set_mtime(entry, e.mtime, 0);
        // A hard link is a regular entry with a target and no content, so its size must be 0.
        if (e.type == 'h') {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, e.mode);
            archive_entry_set_hardlink(entry, e.data.c_str());
            archive_entry_set_size(entry, 0);
        } else {
            archive_entry_set_filetype(entry, TypeBits(e.type));
            archive_entry_set_perm(entry, e.mode);
            if (e.type == 'l')
                archive_entry_set_symlink(entry, e.data.c_str());
            if (e.type == 'c')
                archive_entry_set_rdev(entry, makedev(1, 3));
            const bool file = e.type == 'f';
            // With data "abc" and size 10, the header says 10 and libarchive fills the other 7
            // bytes with zeros.
            archive_entry_set_size(entry, file ? (e.size >= 0 ? e.size : e.data.size()) : 0);
        }
        EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << e.path;
        if (e.type == 'f' && !e.data.empty())
            archive_write_data(writer, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    // Closing writes the end of the archive and flushes the compressor through Append, so it must
    // come before out is returned.
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

std::string ArBytes(const std::vector<std::pair<std::string, std::string>> &members)
{
    std::string out = "!<arch>\n";
    for (const auto &[name, bytes] : members) {
        // The fields take 16+12+6+6+8+10 = 58 bytes, the two-byte terminator makes 60, and
        // snprintf adds a NUL that is not copied. Names must fit 16 characters: the format pads
        // but does not cut.
        char header[61];
        snprintf(header, sizeof header, "%-16s%-12u%-6u%-6u%-8o%-10zu`\n", name.c_str(),
                 1700000000u, 0u, 0u, 0100644u, bytes.size());
        out.append(header, 60);
        out += bytes;
        // Members start at even offsets; the header's size leaves this padding byte out.
        if (bytes.size() % 2 != 0)
            out += '\n';
    }
    return out;
}

std::string MemberSuffix(const std::string &compression)
{
    return compression == "none" ? "" : "." + compression;
}

std::string DebBytes(const std::string &control, const std::vector<TarEntry> &data,
                     const std::string &compression, const std::string &conffiles,
                     const std::string &md5sums)
{
    std::vector<TarEntry> controlEntries = {{"./", 'd', "", 0755}, {"./control", 'f', control}};
    if (!conffiles.empty())
        controlEntries.push_back({"./conffiles", 'f', conffiles});
    if (!md5sums.empty())
        controlEntries.push_back({"./md5sums", 'f', md5sums});
    const std::string suffix = MemberSuffix(compression);
    return ArBytes({{"debian-binary", "2.0\n"},
                    {"control.tar" + suffix, TarBytes(controlEntries, compression)},
                    {"data.tar" + suffix, TarBytes(data, compression)}});
}

} // namespace qrixtest
