#pragma once
// Process-wide named notifications: the engine's components tell each other about
// global events ("scans_changed", "PrefsChanged", "WorkspaceChanged", "EngineQuitting",
// "kDeviceListDeviceAddedEvent", "kDeviceListDeviceRemovedEvent") without knowing each
// other. Names are opaque byte strings compared exactly.
//
// Observers are called synchronously on the posting thread, in registration order, with
// no lock held, so a callback may post other names and register or remove observers.
// A name that is being posted is not posted again until that post returns: a post of
// the same name from inside one of its callbacks, or from another thread meanwhile, is
// dropped. Observers registered during a post are called by the next one.

// Called with the posted name, the post's argument and the context given at
// registration.
typedef void (*notify_callback)(const char* name, void* argument, void* context);

// Calls every observer of the name. A null name does nothing. An exception thrown by a
// callback ends the post (later observers are not called) and reaches the caller; the
// name can be posted again afterwards.
void notify_post(const char* name, void* argument);

// Registers callback with context for the name. Registering a (name, callback, context)
// that is already registered does nothing. A null name does nothing. The context must
// stay valid until the registration is removed (or for the life of the process).
void notify_add_observer(const char* name, notify_callback callback, void* context);

// Removes the registration of (name, callback, context); nothing when there is none.
// When returning, the callback is no longer running for that registration on another
// thread and will not be called again, so the context may be released. (Called from
// inside that very callback, it returns at once; the running call finishes normally.)
void notify_remove_observer(const char* name, notify_callback callback, void* context);
