// The ROS interface layer against a real master: parameter reads (and the node's record
// read through them), the subscriber's bounded channel, the publisher's stamp. Run by
// test_ros_layer.py, which starts the master and sets the parameters under /qor_layer_test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "korv-panic/lib.hpp"
#include "ros_interface/msg_conv/complex_type.hpp"
#include "ros_interface/ros1/mod.hpp"
#include "ros_interface/ros1/publisher.hpp"
#include "ros_interface/ros1/subscriber.hpp"
#include "runtime/runtime.hpp"
#include "src/main/read_params.hpp"

namespace {

using namespace std::chrono_literals;
// Node name for start_ros and for every get_param lookup below, so the parameters under
// /qor_layer_test are the ones read.
constexpr const char* kNode = "qor_layer_test";

rt::Runtime& runtime() {
  // Built once on first use and never destroyed; a failed build is reported as a test failure and
  // aborts, because no test can run without a runtime.
  static rt::Runtime* instance = [] {
    auto built = rt::Runtime::create();
    if (auto* reason = std::get_if<std::string>(&built)) {
      ADD_FAILURE() << *reason;
      std::abort();
    }
    return std::get<rt::Runtime*>(built);
  }();
  return *instance;
}

// Started once for the whole binary, as the node does.
const std::variant<arm_params::Params, std::string>& started() {
  // A function-local static, so start_ros runs for the first test that asks and every later test
  // sees that same result, the parameters or the error text.
  static const auto result =
      runtime().block_on([]() -> rt::awaitable<std::variant<arm_params::Params, std::string>> {
        auto starting = qor_main::start_ros(kNode);
        co_return co_await std::move(starting);
      }());
  return result;
}

// Unwraps a create_blocking result; an error string becomes a test failure and aborts the binary,
// so callers use the value unchecked.
template <class T>
T created(std::variant<T, std::string> v) {
  if (auto* e = std::get_if<std::string>(&v)) {
    ADD_FAILURE() << *e;
    std::abort();
  }
  return std::get<T>(std::move(v));
}

// Polls pred every 20 ms and returns false only when pred still fails after the deadline has
// passed; with the default 20 s that is about 1000 tries.
bool wait_until(auto pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(Init, ReadsTheRecordUnderTheNodeName) {
  const auto& r = started();
  // The streamed std::get<std::string> runs only when the assertion fails, which is exactly when r
  // holds the error text, so it cannot throw.
  ASSERT_TRUE(std::holds_alternative<arm_params::Params>(r)) << std::get<std::string>(r);
  const auto& p = std::get<arm_params::Params>(r);
  EXPECT_EQ(p.ws_url, std::optional<std::string>("127.0.0.1:9"));
  EXPECT_EQ(p.arm_series, 10);
  EXPECT_EQ(p.ros_rate, std::optional<std::int64_t>(-15));
  EXPECT_EQ(p.auto_celebrate, std::optional<bool>(false));
  EXPECT_EQ(p.init_pose_path, std::nullopt);
  EXPECT_EQ(p.param_overwrite, std::nullopt);
  EXPECT_EQ(p.simulate_mode, std::optional<bool>(true));
}

TEST(GetParam, ThreeWayResultsFromTheMaster) {
  ASSERT_TRUE(std::holds_alternative<arm_params::Params>(started()));
  // get_param gives Found with the value, NotFound with the name, or Error; the checks below reach
  // all three.
  auto plus = ros1::get_param<std::int64_t>(kNode, "plus");
  ASSERT_TRUE(std::holds_alternative<ros1::Found<std::int64_t>>(plus));
  EXPECT_EQ(std::get<ros1::Found<std::int64_t>>(plus).value, 15);

  // Each of these reads must be an Error, kept apart from the NotFound that 'absent' gives below.
  EXPECT_TRUE(std::holds_alternative<ros1::Error>(ros1::get_param<std::int64_t>(kNode, "abc")));
  EXPECT_TRUE(std::holds_alternative<ros1::Error>(ros1::get_param<bool>(kNode, "capital_true")));
  EXPECT_TRUE(std::holds_alternative<ros1::Error>(ros1::get_param<bool>(kNode, "one")));
  EXPECT_TRUE(std::holds_alternative<ros1::Error>(ros1::get_param<std::string>(kNode, "one")));

  auto text_true = ros1::get_param<bool>(kNode, "text_true");
  ASSERT_TRUE(std::holds_alternative<ros1::Found<bool>>(text_true));
  EXPECT_TRUE(std::get<ros1::Found<bool>>(text_true).value);

  auto absent = ros1::get_param<std::string>(kNode, "absent");
  ASSERT_TRUE(std::holds_alternative<ros1::NotFound>(absent));
  EXPECT_EQ(std::get<ros1::NotFound>(absent).name, "absent");
}

TEST(Subscriber, KeepsTheFirstFiveWaitingRecordsAndDropsTheSixth) {
  ASSERT_TRUE(std::holds_alternative<arm_params::Params>(started()));
  using List = msg_conv::ArmJointParamList;
  auto sub = created(ros1::RosSubscriber<List>::create_blocking("/qor_layer_test/cmd"));
  auto pub = created(ros1::RosPublisher<List>::create_blocking("/qor_layer_test/cmd"));
  // Waits until the publisher sees exactly this one subscriber, so none of the six records goes
  // out before the subscription exists.
  ASSERT_TRUE(wait_until([&] { return pub.subscriber_count() == 1; }));

  for (int i = 0; i < 6; ++i) {
    // Each record is a one-entry list whose mode, m0 to m5, marks its send order for the checks
    // below.
    ASSERT_EQ(pub.send(List{{"m" + std::to_string(i), i * 1.0, 0.5, 0.0, ""}}), std::nullopt);
  }
  // Nobody takes records meanwhile; once all six callbacks have run, five wait and the
  // sixth was dropped.
  ASSERT_TRUE(wait_until([&] { return sub.arrived() == 6; })) << sub.arrived();
  runtime().block_on([&]() -> rt::awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      // The kept records must come out oldest first, m0 to m4; they already wait, so the 5000 ms
      // limit is only a ceiling.
      auto got = co_await sub.recv_for(5000ms);
      EXPECT_TRUE(got.has_value());
      if (got) {
        EXPECT_EQ(got->size(), 1u);
        EXPECT_EQ(got->at(0).mode, "m" + std::to_string(i));
      }
    }
    // Nothing else is queued, so a 500 ms wait is enough to show the sixth record was dropped, not
    // delayed.
    auto sixth = co_await sub.recv_for(500ms);
    EXPECT_FALSE(sixth.has_value());
  }());
}

TEST(Publisher, ZeroStampAndSequenceAreFilledIn) {
  ASSERT_TRUE(std::holds_alternative<arm_params::Params>(started()));
  using Js = msg_conv::JointStateRecord;
  auto sub = created(ros1::RosSubscriber<Js>::create_blocking("/qor_layer_test/js"));
  auto pub = created(ros1::RosPublisher<Js>::create_blocking("/qor_layer_test/js"));
  ASSERT_TRUE(wait_until([&] { return pub.subscriber_count() == 1; }));

  // Stamp and seq are left unset, so the publisher must fill in both.
  Js record;
  record.name = {"joint_1"};
  record.position = {0.25};
  // Taken before the first send; with 1 s of slack each way, the received stamp must lie between
  // this and the receive time.
  const auto before = std::chrono::system_clock::now();
  ASSERT_EQ(pub.send(record), std::nullopt);
  ASSERT_EQ(pub.send(record), std::nullopt);
  runtime().block_on([&]() -> rt::awaitable<void> {
    auto first = co_await sub.recv_for(5000ms);
    auto second = co_await sub.recv_for(5000ms);
    EXPECT_TRUE(first.has_value() && second.has_value());
    if (!first || !second) co_return;
    EXPECT_EQ(first->name, record.name);
    EXPECT_EQ(first->position, record.position);
    EXPECT_GE(first->stamp, before - 1s);
    EXPECT_LE(first->stamp, std::chrono::system_clock::now() + 1s);
    // A zero sequence number is the publisher's running count.
    EXPECT_EQ(second->seq, first->seq + 1) << first->seq;
  }());
}

}  // namespace

// The client's threads (spinner, poll manager, XML-RPC) keep running to the end; returning
// from main would destroy its statics under them. Leave as the node does, without
// running static destructors.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  korv_panic::flush_and_exit(RUN_ALL_TESTS());
}
