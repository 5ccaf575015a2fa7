#pragma once
// Tests build the process-wide services they use afresh: fresh<T>() destroys the instance an
// earlier call built (uninstalling it first), builds a new one from args and installs it as the
// process's one instance, as the application's services do at start. The last one is left to
// the end of the process, as the program leaves its own.

#include <utility>

namespace zelvan::test {

// The instance fresh<T>() built last, whatever arguments built it.
template <class T>
T*& freshlyBuilt() {
    static T* owned = nullptr;
    return owned;
}

template <class T, class... Args>
T& fresh(Args&&... args) {
    T*& owned = freshlyBuilt<T>();
    T::setShared(nullptr);
    delete owned;
    owned = new T(std::forward<Args>(args)...);
    T::setShared(owned);
    return *owned;
}

}  // namespace zelvan::test
