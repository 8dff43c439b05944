// boost::asio::awaitable, for every file of the node that uses coroutines, with the two
// things to know about coroutines on this tool chain.
//
// Boost 1.74: boost/asio/awaitable.hpp uses std::exchange without including <utility>, so
// <utility> has to come first. Files include this header instead of the Boost one (and
// before any other Asio header that brings awaitable.hpp in).
//
// g++ 12: a temporary created inside a co_await expression can be destroyed twice (a
// lambda or other aggregate whose members have destructors -- std::string, shared_ptr --
// or the awaitable returned for such arguments). Such an object is therefore named first
// and moved into the call, and the awaitable is named and awaited after where a call
// takes temporaries:
//   auto call = [name] { return lookup(name); };        // not inside the co_await
//   auto value = co_await rt::spawn_blocking(std::move(call));
//   auto moving = controller::move_to_init_pose(path, motor_cnt);
//   co_await std::move(moving);
// Lambdas that capture only references or trivially destructible values are safe. The
// places that follow this rule say "named first (g++ 12, see runtime/awaitable.hpp)".
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
