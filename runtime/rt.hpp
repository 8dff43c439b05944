#pragma once
// The whole task runtime: Runtime, spawn, spawn_blocking, AsyncMutex, Shared,
// BoundedChannel, PeriodicTimer, DedicatedContext.
#include "runtime/async_mutex.hpp"
#include "runtime/channel.hpp"
#include "runtime/dedicated.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"
