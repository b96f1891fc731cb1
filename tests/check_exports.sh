#!/bin/sh
# Each library exports its public API and nothing else: no standard-library instantiations, no
# helpers. Usage: check_exports.sh libqrixpkgutils.so libqxccore.so libqrixutils.so
set -eu
fail=0

check() { # library, allowed-name regex, required names...
    lib=$1 allowed=$2
    shift 2
    names=$(nm -D --defined-only -C "$lib" | sed -E 's/^[0-9a-f]+ [A-Za-z] //')
    # A private record's members are no API, even inside the namespace.
    bad=$(printf '%s\n' "$names" | grep -Ev "$allowed" || true)
    bad="$bad$(printf '%s\n' "$names" | grep -E '::Private::' || true)"
    if [ -n "$bad" ]; then
        echo "$lib exports more than its API:"; printf '  %s\n' "$bad"; fail=1
    fi
    for want in "$@"; do
        printf '%s\n' "$names" | grep -qF -- "$want" || { echo "$lib lacks $want"; fail=1; }
    done
}

check "$1" '^((typeinfo|typeinfo name|vtable) for )?QRIX::PkgUtils::' \
    'QRIX::PkgUtils::ErrMsg::IsValidI18N' 'vtable for QRIX::PkgUtils::IWorker' \
    'typeinfo for QRIX::PkgUtils::IWorker' 'QRIX::PkgUtils::ActionInfo::SetActionType' \
    'QRIX::PkgUtils::WorkerPlugin::Load' 'QRIX::PkgUtils::Manifest::FromJson' \
    'QRIX::PkgUtils::VerifyManifest'
check "$2" '^(QXC[A-Za-z]+|VolumePathParseEx)$' QXCErrSetEx QXCExecl VolumePathParseEx QXCStrSep
check "$3" '^QRIXUtils::' 'QRIXUtils::ProcessRunner::addEnv'
[ "$fail" = 0 ] && echo "exports: only the public API"
exit "$fail"
