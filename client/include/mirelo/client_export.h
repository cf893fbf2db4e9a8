#pragma once

// The library is built with hidden visibility: only what carries MIRELO_CLIENT_API is part
// of its interface, so that its internals never become symbols an application can bind to.
#if defined(__GNUC__)
#define MIRELO_CLIENT_API __attribute__((visibility("default")))
#else
#define MIRELO_CLIENT_API
#endif
