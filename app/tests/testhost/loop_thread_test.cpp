#include "loop_thread.hpp"

#include <glib.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using kestrun::testhost::LoopThread;

// A context of its own, the default of the test's thread the way the host's loop is of its.
class LoopRig : public ::testing::Test {
 protected:
  LoopRig() { g_main_context_push_thread_default(context_); }
  ~LoopRig() override {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  // Dispatches until nothing is ready: every drain, and every drain those post.
  void run_ready() {
    while (g_main_context_iteration(context_, FALSE)) {}
  }
  // Another of the context's sources, as a socket's message is.
  void attach_other(std::vector<std::string>& log, std::string name) {
    struct Other {
      std::vector<std::string>* log;
      std::string name;
    };
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer p) -> gboolean {
          auto* o = static_cast<Other*>(p);
          o->log->push_back(o->name);
          return G_SOURCE_REMOVE;
        },
        new Other{&log, std::move(name)}, [](gpointer p) { delete static_cast<Other*>(p); });
    g_source_attach(source, context_);
    g_source_unref(source);
  }

  GMainContext* context_ = g_main_context_new();
};

TEST_F(LoopRig, APostOnTheLoopThreadWaitsBehindWhatIsQueued) {
  LoopThread loop(context_);
  std::vector<std::string> log;
  ASSERT_TRUE(loop.post([&] {
    log.push_back("first");
    attach_other(log, "socket");
    EXPECT_TRUE(loop.post([&] { log.push_back("posted by first"); }));
    log.push_back("first ends");
  }));
  ASSERT_TRUE(loop.post([&] { log.push_back("second"); }));
  EXPECT_TRUE(log.empty());  // not even before the loop runs
  run_ready();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "first ends", "second", "socket", "posted by first"}));
}

TEST_F(LoopRig, PostsFromAnotherThreadRunOnTheLoopInOrder) {
  LoopThread loop(context_);
  constexpr int kPosts = 500;
  std::vector<int> ran;
  bool all_on_loop = true;
  std::thread worker([&] {
    EXPECT_FALSE(loop.on_main_thread());
    for (int i = 0; i < kPosts; ++i)
      EXPECT_TRUE(loop.post([&, i] {
        all_on_loop = all_on_loop && loop.on_main_thread();
        ran.push_back(i);
      }));
  });
  worker.join();
  run_ready();
  ASSERT_EQ(ran.size(), std::size_t{kPosts});
  for (int i = 0; i < kPosts; ++i) EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
  EXPECT_TRUE(all_on_loop);
}

TEST_F(LoopRig, AfterStopPostsAreRefusedAndAnEndedLoopRunsNothing) {
  auto queued = std::make_shared<int>(0);
  auto refused = std::make_shared<int>(0);
  bool ran = false;
  {
    LoopThread loop(context_);
    ASSERT_TRUE(loop.post([&ran, queued] { ran = true; }));
    loop.stop();
    EXPECT_FALSE(loop.post([&ran, refused] { ran = true; }));
    EXPECT_EQ(refused.use_count(), 1);  // destroyed unrun
  }
  EXPECT_EQ(queued.use_count(), 1);  // the due drain went with its loop
  run_ready();                       // and never reaches the gone object
  EXPECT_FALSE(ran);
}

}  // namespace
