/*
 * Defines the one sentinel error that ended lifetimes give awaiters.
 */
#include "platform/mainloop/lifetime.h"

namespace platform::mainloop {

const Error ErrGone = Error::Sentinel("the object that ran this task is gone");

}  // namespace platform::mainloop
