#pragma once
// Tests build the process-wide services they use afresh: fresh<T>() destroys the instance an
// earlier call built (uninstalling it first), builds a new one from args and installs it as the
// process's one instance, as the application's services do at start. The last one is left to
// the end of the process, as the program leaves its own.

#include <utility>

namespace zelvan::test {

// The instance fresh<T>() built last, whatever arguments built it.
template <class T>
inline T* freshlyBuilt = nullptr;

template <class T, class... Args>
T& fresh(Args&&... args) {
    T::setShared(nullptr);
    delete freshlyBuilt<T>;
    freshlyBuilt<T> = nullptr;
    freshlyBuilt<T> = new T(std::forward<Args>(args)...);
    T::setShared(freshlyBuilt<T>);
    return *freshlyBuilt<T>;
}

// Uninstalls and destroys the instance fresh<T>() built last: the built-in one serves again.
template <class T>
void dropFresh() {
    T::setShared(nullptr);
    delete freshlyBuilt<T>;
    freshlyBuilt<T> = nullptr;
}

}  // namespace zelvan::test
