#include "hx/sigslot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

class Receiver : public xsignals::trackable {
public:
    ~Receiver() override { disconnect_all(); }

    void none() { calls.push_back("none"); }
    void one(int a) { calls.push_back("one " + std::to_string(a)); }
    void two(std::uint32_t a, std::string b) { calls.push_back("two " + std::to_string(a) + " " + b); }
    void three(int a, const std::wstring& b, bool c)
    {
        calls.push_back("three " + std::to_string(a) + " " + std::to_string(b.size()) + (c ? " true" : " false"));
    }

    std::vector<std::string> calls;
};

TEST(SigSlot, ConnectEmitDisconnect)
{
    sigslot::signal0<> s0;
    sigslot::signal1<int> s1;
    sigslot::signal2<std::uint32_t, std::string> s2;
    sigslot::signal3<int, std::wstring, bool> s3;
    Receiver a;
    Receiver b;
    EXPECT_TRUE(s0.empty());
    s0.connect(&a, &Receiver::none);
    s1.connect(&a, &Receiver::one);
    s2.connect(&a, &Receiver::two);
    s3.connect(&a, &Receiver::three);
    s1.connect(&b, &Receiver::one);
    EXPECT_FALSE(s0.empty());

    s0.send();
    s1(7);
    s2.send(4000000000u, "data");
    s3.send(-1, L"abc", true);
    EXPECT_EQ(a.calls, (std::vector<std::string>{"none", "one 7", "two 4000000000 data", "three -1 3 true"}));
    EXPECT_EQ(b.calls, (std::vector<std::string>{"one 7"}));

    s1.disconnect(&a);
    s1.send(8);
    s0.send();
    EXPECT_EQ(a.calls.back(), "none");
    EXPECT_EQ(b.calls.back(), "one 8");

    s1.disconnect_all();
    EXPECT_TRUE(s1.empty());
    s1.send(9);
    EXPECT_EQ(b.calls.back(), "one 8");
}

TEST(SigSlot, DestroyedReceiverIsNeverCalled)
{
    sigslot::signal1<int> s;
    {
        Receiver gone;
        s.connect(&gone, &Receiver::one);
        EXPECT_FALSE(s.empty());
    }
    EXPECT_TRUE(s.empty());
    s.send(1); // would reach freed memory if the connection were kept
}

TEST(SigSlot, ReceiverOutlivesItsSignal)
{
    Receiver r;
    {
        sigslot::signal1<int> s;
        s.connect(&r, &Receiver::one);
        s.send(1);
    }
    r.disconnect_all(); // must not touch the destroyed signal
    EXPECT_EQ(r.calls.size(), 1u);
}

TEST(SigSlot, ReceiverMayConnectAgainAfterDisconnectAll)
{
    sigslot::signal1<int> s;
    Receiver r;
    s.connect(&r, &Receiver::one);
    r.disconnect_all();
    s.send(1);
    EXPECT_TRUE(r.calls.empty());
    s.connect(&r, &Receiver::one);
    s.send(2);
    EXPECT_EQ(r.calls, std::vector<std::string>{"one 2"});
}

class Derived : public Receiver {
public:
    void extra(int) { ++extras; }
    int extras = 0;
};

TEST(SigSlot, MethodOfABaseClass)
{
    sigslot::signal1<int> s;
    Derived d;
    s.connect(&d, &Receiver::one);
    s.connect(&d, &Derived::extra);
    s.send(3);
    EXPECT_EQ(d.calls, std::vector<std::string>{"one 3"});
    EXPECT_EQ(d.extras, 1);
}

// Receivers that act on the signal from inside their slots.
class SelfDeleting : public xsignals::trackable {
public:
    explicit SelfDeleting(std::atomic<int>* deleted) : m_deleted(deleted) {}
    ~SelfDeleting() override
    {
        disconnect_all();
        ++*m_deleted;
    }
    void fire(int) { delete this; }

private:
    std::atomic<int>* m_deleted;
};

TEST(SigSlot, ReceiverDestroyedInsideItsOwnSlot)
{
    std::atomic<int> deleted{0};
    sigslot::signal1<int> s;
    Receiver before;
    Receiver after;
    s.connect(&before, &Receiver::one);
    s.connect(new SelfDeleting(&deleted), &SelfDeleting::fire);
    s.connect(&after, &Receiver::one);
    s.send(5); // must neither hang nor skip the others
    EXPECT_EQ(deleted.load(), 1);
    EXPECT_EQ(before.calls.size(), 1u);
    EXPECT_EQ(after.calls.size(), 1u);
    s.send(6);
    EXPECT_EQ(after.calls.size(), 2u);

    // The same from a host thread.
    s.connect(new SelfDeleting(&deleted), &SelfDeleting::fire);
    std::thread([&s] { s.send(7); }).join();
    EXPECT_EQ(deleted.load(), 2);
}

class Disconnecter : public xsignals::trackable {
public:
    ~Disconnecter() override { disconnect_all(); }
    void fire(int)
    {
        victim->disconnect_all();
        signal->connect(late, &Receiver::one);
    }
    Receiver* victim = nullptr;
    Receiver* late = nullptr;
    sigslot::signal1<int>* signal = nullptr;
};

TEST(SigSlot, DisconnectAndConnectInsideAnEmit)
{
    sigslot::signal1<int> s;
    Disconnecter first;
    Receiver victim;
    Receiver late;
    first.victim = &victim;
    first.late = &late;
    first.signal = &s;
    s.connect(&first, &Disconnecter::fire);
    s.connect(&victim, &Receiver::one);
    s.send(1);
    // A connection dropped during an emit is not called by it; one made
    // during an emit takes the next one.
    EXPECT_TRUE(victim.calls.empty());
    EXPECT_TRUE(late.calls.empty());
    s.disconnect(&first);
    s.send(2);
    EXPECT_EQ(late.calls, std::vector<std::string>{"one 2"});
}

TEST(SigSlot, DestructionWaitsForASlotRunningOnAnotherThread)
{
    sigslot::signal1<int> s;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();

    class Blocking : public xsignals::trackable {
    public:
        ~Blocking() override { disconnect_all(); }
        void fire(int)
        {
            entered->set_value();
            released.wait();
            ++finished;
        }
        std::promise<void>* entered = nullptr;
        std::shared_future<void> released;
        std::atomic<int> finished{0};
    };
    auto* r = new Blocking;
    r->entered = &entered;
    r->released = released;
    s.connect(r, &Blocking::fire);

    std::thread emitter([&s] { s.send(1); });
    entered.get_future().wait();
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        delete r;
        destroyed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(destroyed.load()) << "the receiver went away while its slot was running";
    release.set_value();
    emitter.join();
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
}

// A receiver whose slot reads its own members for a while: a call into a
// destroyed one shows as a broken magic value (and as a race under TSan).
class Checked : public xsignals::trackable {
public:
    explicit Checked(std::atomic<int>* violations) : m_violations(violations) {}
    ~Checked() override
    {
        disconnect_all();
        m_magic = 0;
        m_text.clear();
    }
    void fire(std::uint32_t value, std::string data)
    {
        for (int i = 0; i < 20; ++i) {
            if (m_magic != kMagic || m_text != "alive")
                ++*m_violations;
        }
        m_sum.fetch_add(value + data.size());
    }

private:
    static constexpr int kMagic = 0x5a5a;
    std::atomic<int>* m_violations;
    int m_magic = kMagic;
    std::string m_text = "alive";
    std::atomic<std::uint64_t> m_sum{0};
};

TEST(SigSlot, ConcurrentEmitWhileReceiversAreDestroyed)
{
    sigslot::signal2<std::uint32_t, std::string> s;
    std::atomic<int> violations{0};
    std::atomic<bool> stop{false};
    std::atomic<long> emits{0};

    std::vector<std::thread> emitters;
    for (int t = 0; t < 4; ++t) {
        emitters.emplace_back([&] {
            while (!stop.load()) {
                s.send(1, "payload");
                ++emits;
            }
        });
    }
    std::vector<std::thread> churners;
    for (int t = 0; t < 2; ++t) {
        churners.emplace_back([&] {
            // The churn overlaps the emits only once they have begun (on a
            // loaded machine the emitters may start late).
            while (emits.load() == 0)
                std::this_thread::yield();
            for (int i = 0; i < 300; ++i) {
                auto a = std::make_unique<Checked>(&violations);
                auto b = std::make_unique<Checked>(&violations);
                s.connect(a.get(), &Checked::fire);
                s.connect(b.get(), &Checked::fire);
                std::this_thread::yield();
                a.reset();
                b->disconnect_all();
                b.reset();
            }
        });
    }
    for (auto& c : churners)
        c.join();
    stop = true;
    for (auto& e : emitters)
        e.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_TRUE(s.empty());
    EXPECT_GT(emits.load(), 0);
}

TEST(SigSlot, ConcurrentEmitWhileTheSignalsReceiversDisconnect)
{
    sigslot::signal1<int> s;
    std::atomic<bool> stop{false};
    Receiver keep; // only ever touched by the emitting thread below
    s.connect(&keep, &Receiver::one);
    std::atomic<long> emits{0};
    std::thread emitter([&] {
        while (!stop.load()) {
            s.send(1);
            ++emits;
        }
    });
    for (int i = 0; i < 500 || emits.load() < 100; ++i) {
        Receiver other;
        s.connect(&other, &Receiver::one);
        s.disconnect(&other);
        s.connect(&other, &Receiver::one);
        // `other` calls are waited for by its destructor
    }
    stop = true;
    emitter.join();
    EXPECT_FALSE(keep.calls.empty());
}

} // namespace
