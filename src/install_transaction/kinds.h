// The kinds of a transaction's entries and what sets them apart: how Commit puts an entry of each
// kind in place. This is the one place that tells the kinds apart; every step of the transaction
// asks it through PlacementOf and the predicates below, never by comparing kinds.
// A new kind: its value in Kind (journal.h, the next number, which journals store), its row in
// kPlacements, and, with a new Placement, a case in each switch over Placement (PutInPlace in
// place.cpp, UndoEntry in undo.cpp; -Wswitch names a missing one).
#ifndef QRIX_PKGUTILS_INSTALL_TRANSACTION_KINDS_H
#define QRIX_PKGUTILS_INSTALL_TRANSACTION_KINDS_H

#include "journal.h"

#include <cstddef>
#include <cstdint>

namespace QRIX::PkgUtils::detail {

// How Commit puts an entry in place, and so how it is undone and which of an entry's fields mean
// anything.
enum class Placement : std::uint8_t {
    Rename,             // a file or link staged under `spare` takes `name` (File, Symlink)
    RenameTree,         // a directory staged whole under `spare` takes `name` (Tree)
    MoveAway,           // the entry `pinned` under `name` goes to `spare` (Removal)
    MoveAwayEmptiedDir, // the same for a directory, only when emptied (RemoveDir)
    ChangeDirAttrs,     // the directory `pinned` under `name` gets `attrs` (DirAttrs)
    CheckGuard,         // `name` is still as examined, and gets `attrs` with applyAttrs (Guard)
};

// By Kind's value.
constexpr Placement kPlacements[] = {
    Placement::Rename,             // File
    Placement::Rename,             // Symlink
    Placement::MoveAway,           // Removal
    Placement::RenameTree,         // Tree
    Placement::ChangeDirAttrs,     // DirAttrs
    Placement::MoveAwayEmptiedDir, // RemoveDir
    Placement::CheckGuard,         // Guard
};
static_assert(sizeof kPlacements / sizeof kPlacements[0] == kLastKind + 1,
              "every kind has its placement");

// True for the value of a Kind (a journal's record may hold any number).
constexpr bool IsKind(std::uint64_t value)
{
    return value <= kLastKind;
}

constexpr Placement PlacementOf(Kind kind)
{
    return kPlacements[static_cast<std::size_t>(kind)];
}

// A new entry is staged under `spare`, the inode `staged`.
constexpr bool StagesEntry(Kind kind)
{
    return PlacementOf(kind) == Placement::Rename || PlacementOf(kind) == Placement::RenameTree;
}

// The entry under `name` is moved to `spare` and kept there until the end.
constexpr bool MovesAway(Kind kind)
{
    return PlacementOf(kind) == Placement::MoveAway ||
           PlacementOf(kind) == Placement::MoveAwayEmptiedDir;
}

// An existing entry keeps its place and may get new attributes (given back by the undo).
constexpr bool ChangesAttrs(Kind kind)
{
    return !StagesEntry(kind) && !MovesAway(kind);
}

// Uses a staging name: `spare` is of the staging pattern (else it is empty).
constexpr bool UsesSpare(Kind kind)
{
    return !ChangesAttrs(kind);
}

} // namespace QRIX::PkgUtils::detail

#endif // QRIX_PKGUTILS_INSTALL_TRANSACTION_KINDS_H
