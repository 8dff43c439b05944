/*
 * Spawns the coroutine, runs the context until no work is left, restarts it so the same context
 * can run again, then rethrows any exception the coroutine ended with.
 */
#pragma once
// Runs one coroutine to completion on a private io_context.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

inline void run(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(task), [&error](std::exception_ptr e) { error = e; });
  io.run();
  io.restart();
  if (error) std::rethrow_exception(error);
}

inline void run(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  run(io, std::move(task));
}
