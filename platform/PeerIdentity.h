#pragma once
// Who is at the other end of a local socket: credentials from the kernel (SO_PEERCRED)
// and the executable behind the peer's process.

#include <QString>
#include <optional>
#include <sys/types.h>

namespace zelvan::PeerIdentity {

struct Credentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Credentials of the peer connected to the Unix-domain socket fd (taken at connect time).
std::optional<Credentials> peerCredentials(int fd);

// The path /proc/<pid>/exe points at; empty when it cannot be read (gone, or not ours to see).
// A " (deleted)" suffix is kept, so a replaced binary never equals the installed path.
QString executableOf(pid_t pid);

// Same path after resolving symlinks (the form /proc/<pid>/exe gives); empty when missing.
QString canonicalPath(const QString& path);

// Whether a peer with these credentials may talk to us: same uid as this process.
bool isSameUser(const Credentials& peer, uid_t ours);

// Whether the peer is the installed watch service: same uid and its executable is exactly
// the installed path (both compared in resolved form).
bool isWatchService(const Credentials& peer, uid_t ours, const QString& installedPath);

}  // namespace zelvan::PeerIdentity
