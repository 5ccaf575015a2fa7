/*
 * Strips launch links and remote-debugging switches from the program's arguments and the engine's
 * environment. The constructor walks argv once, storing links and then zeroing their bytes,
 * dropping switches and keeping the rest. It then unsets the debugging variable and rewrites the
 * flags variable only when a switch was dropped from it.
 */
#include "StartArguments.h"

#include <cstdlib>
#include <cstring>

namespace zelvan {

namespace {

constexpr const char* kChromiumFlags = "QTWEBENGINE_CHROMIUM_FLAGS";
constexpr const char* kRemoteDebugging = "QTWEBENGINE_REMOTE_DEBUGGING";

// The engine splits QTWEBENGINE_CHROMIUM_FLAGS at spaces; a double quote starts or ends a
// stretch in which spaces belong to the argument (the quotes themselves are dropped).
QByteArrayList splitFlags(const QByteArray& flags) {
    QByteArrayList out;
    QByteArray arg;
    // parse skips spaces between arguments. Example: the input a "b c"d gives "a" and "b cd".
    enum { parse, quoted, unquoted } state = parse;
    for (char c : flags) {
        switch (state) {
        case parse:
            if (c == '"') {
                state = quoted;
            } else if (c != ' ') {
                arg += c;
                state = unquoted;
            }
            break;
        case quoted:
            if (c == '"')
                state = unquoted;
            else
                arg += c;
            break;
        case unquoted:
            if (c == '"') {
                state = quoted;
            } else if (c == ' ') {
                out << arg;
                arg.clear();
                state = parse;
            } else {
                arg += c;
            }
            break;
        }
    }
    // The last argument has no trailing space to push it; an empty one is not added.
    if (!arg.isEmpty())
        out << arg;
    return out;
}

}  // namespace

bool StartArguments::isRemoteDebuggingSwitch(const QByteArray& arg) {
    QByteArray name = arg;
    // Only the prefix is compared, so "-Remote-Debugging-Port=1" matches too; an argument without
    // a leading dash never does.
    if (name.startsWith("--"))
        name.remove(0, 2);
    else if (name.startsWith('-'))
        name.remove(0, 1);
    else
        return false;
    name = name.toLower();
    return name.startsWith("remote-debugging-port") || name.startsWith("remote-debugging-pipe");
}

QByteArray StartArguments::withoutRemoteDebugging(const QByteArray& flags, bool* changed) {
    const QByteArrayList args = splitFlags(flags);
    QByteArrayList kept;
    bool dropped = false;
    for (const QByteArray& a : args) {
        if (isRemoteDebuggingSwitch(a)) {
            dropped = true;
            continue;
        }
        // An argument with spaces is wrapped whole in quotes so that the engine splits the joined
        // result the same way.
        kept << (a.contains(' ') ? '"' + a + '"' : a);
    }
    if (changed)
        *changed = dropped;
    // Without a dropped switch the input comes back byte for byte, so a different quoting never
    // rewrites the variable.
    return dropped ? kept.join(' ') : flags;
}

bool StartArguments::isLink(const QByteArray& arg) {
    return arg.toLower().startsWith("zelvan:");
}

StartArguments::StartArguments(int count, char** args) {
    for (int i = 0; i < count; ++i) {
        char* a = args[i];
        if (!a) continue;
        const QByteArray text(a);
        // Index 0, the program name, is never taken for a link or a switch.
        if (i > 0 && isLink(text)) {
            links << text;
            // Wipe the bytes the kernel shows in /proc/<pid>/cmdline.
            std::memset(a, 0, std::strlen(a));
            continue;
        }
        if (i > 0 && isRemoteDebuggingSwitch(text)) {
            removedDebugging = true;
            continue;
        }
        kept_.push_back(a);
    }
    // The null pushed next is not counted, so argv()[argc] is null as Qt expects.
    argc = int(kept_.size());
    kept_.push_back(nullptr);

    // The variable is removed whenever it is set at all, even when it is empty.
    if (std::getenv(kRemoteDebugging)) {
        ::unsetenv(kRemoteDebugging);
        removedDebugging = true;
    }
    if (const char* flags = std::getenv(kChromiumFlags)) {
        bool changed = false;
        const QByteArray clean = withoutRemoteDebugging(QByteArray(flags), &changed);
        if (changed) {
            ::setenv(kChromiumFlags, clean.constData(), 1);
            removedDebugging = true;
        }
    }
}

}  // namespace zelvan
