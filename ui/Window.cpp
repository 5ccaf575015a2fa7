#include "Window.h"
// Implementation in progress.
