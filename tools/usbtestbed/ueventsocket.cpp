// Preloaded into the commands the testbed runs, ahead of umockdev's preload. umockdev binds its
// stand-in for a uevent netlink socket to $UMOCKDEV_DIR/event<fd>, unlinking whatever had that
// name, and the testbed sends each uevent to every event[0-9]* there. Two clients whose sockets
// got the same descriptor number would share the name: the later one would take the earlier one's
// place, and the earlier one would never hear of a device again. The process id in the name keeps
// them apart. (A folder of links to the testbed for each client would not do: libudev finds no
// devices through it.)
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using Bind = int (*)(int, const sockaddr *, socklen_t);

// The kernel refuses a netlink address on an AF_UNIX socket, so only umockdev's stand-in gets one.
bool standsInForNetlink(int fd, const sockaddr *address, socklen_t length)
{
    int domain = 0;
    socklen_t size = sizeof domain;
    return address && length >= sizeof(sa_family_t) && address->sa_family == AF_NETLINK
           && getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_UNIX;
}

} // namespace

extern "C" int bind(int fd, const sockaddr *address, socklen_t length)
{
    static const auto next = reinterpret_cast<Bind>(dlsym(RTLD_NEXT, "bind"));
    // umockdev's bind would pick the name again: libc's own binds under ours.
    static const auto libc = reinterpret_cast<Bind>(dlsym(dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD), "bind"));
    if (!next || !libc) {
        errno = ENOSYS;
        return -1;
    }
    const char *root = getenv("UMOCKDEV_DIR");
    if (!root || !standsInForNetlink(fd, address, length))
        return next(fd, address, length);
    sockaddr_un name = {};
    name.sun_family = AF_UNIX;
    const int size = snprintf(name.sun_path, sizeof name.sun_path, "%s/event%d-%d", root, fd, int(getpid()));
    if (size < 0 || size_t(size) >= sizeof name.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // Only an ended process that had the same id can have left this name.
    unlink(name.sun_path);
    return libc(fd, reinterpret_cast<const sockaddr *>(&name), sizeof name);
}
