/*
 * Checks a static registry that maps an interface type to one shared service object. Small
 * interfaces and implementations defined here are registered, looked up, replaced and removed,
 * with weak and shared pointers showing who keeps an object alive. Because the registry outlives a
 * single test, the fixture empties it around each one.
 */
#include <gtest/gtest.h>

#include "Zeduvo/ServiceLocator.h"

namespace {

class IAlpha : public Yx::IStatefulService {
public:
    virtual int alpha() const = 0;
};

class IBeta : public Yx::IStatelessService {
public:
    virtual int beta() const = 0;
};

// Adds nothing to its base: it is only a lookup key that no test registers.
class INeverRegistered : public Yx::IService {};

class Alpha : public IAlpha {
public:
    explicit Alpha(int v) : v_(v) {}
    int alpha() const override { return v_; }

private:
    int v_;
};

// A service with two interface bases; its IBeta part sits at another address.
class Both : public IAlpha, public IBeta {
public:
    int alpha() const override { return 1; }
    int beta() const override { return 2; }
};

class ServiceLocatorTest : public ::testing::Test {
protected:
    // Clearing before as well as after also drops entries left by code that ran earlier in the
    // process without this fixture.
    void SetUp() override { Yx::ServiceLocator::clear(); }
    void TearDown() override { Yx::ServiceLocator::clear(); }
};

} // namespace

TEST_F(ServiceLocatorTest, LookupOfAnUnregisteredInterfaceIsEmpty)
{
    EXPECT_EQ(Yx::ServiceLocator::getService<INeverRegistered>(), nullptr);
    // Checked after the lookup, so a getService that inserted an empty entry for a missing key
    // would fail here.
    EXPECT_TRUE(Yx::ServiceLocator::services.empty());
    EXPECT_FALSE(Yx::ServiceLocator::unregisterService<INeverRegistered>());
}

TEST_F(ServiceLocatorTest, RegisterReplaceRefuseAndUnregister)
{
    auto first = std::make_shared<Alpha>(1);
    // Watches the object without owning it. Once first is reset below, the registry holds the
    // remaining strong reference, so expiry later proves that replacing released it.
    std::weak_ptr<Alpha> firstWeak = first;
    EXPECT_TRUE(Yx::ServiceLocator::registerService<IAlpha>(first));
    first.reset();
    ASSERT_NE(Yx::ServiceLocator::getService<IAlpha>(), nullptr);
    EXPECT_EQ(Yx::ServiceLocator::getService<IAlpha>()->alpha(), 1);

    // An empty pointer is refused and the earlier entry stays.
    EXPECT_FALSE(Yx::ServiceLocator::registerService<IAlpha>(std::shared_ptr<IAlpha>()));
    EXPECT_EQ(Yx::ServiceLocator::getService<IAlpha>()->alpha(), 1);

    // A second service replaces the first, which the locator releases.
    EXPECT_TRUE(Yx::ServiceLocator::registerService<IAlpha>(std::make_shared<Alpha>(2)));
    EXPECT_EQ(Yx::ServiceLocator::getService<IAlpha>()->alpha(), 2);
    EXPECT_TRUE(firstWeak.expired());
    EXPECT_EQ(Yx::ServiceLocator::services.size(), 1u);

    // A reference taken before unregistering keeps the service alive.
    auto kept = Yx::ServiceLocator::getService<IAlpha>();
    EXPECT_TRUE(Yx::ServiceLocator::unregisterService<IAlpha>());
    EXPECT_FALSE(Yx::ServiceLocator::unregisterService<IAlpha>());
    EXPECT_EQ(Yx::ServiceLocator::getService<IAlpha>(), nullptr);
    // The registry has dropped its reference by now, so kept alone owns the second Alpha, the one
    // made with 2.
    EXPECT_EQ(kept->alpha(), 2);
}

TEST_F(ServiceLocatorTest, ServiceWithTwoInterfacesIsFoundUnderTheOneItWasRegisteredFor)
{
    auto both = std::make_shared<Both>();
    EXPECT_TRUE(Yx::ServiceLocator::registerService<IBeta>(both));
    EXPECT_EQ(Yx::ServiceLocator::getService<IAlpha>(), nullptr);
    auto beta = Yx::ServiceLocator::getService<IBeta>();
    ASSERT_NE(beta, nullptr);
    // The cast gives the address of the IBeta part. A registry that stored the address of the
    // whole object and handed it back as an IBeta would fail here.
    EXPECT_EQ(beta.get(), static_cast<IBeta*>(both.get()));
    EXPECT_EQ(beta->beta(), 2);

    EXPECT_TRUE(Yx::ServiceLocator::registerService<IAlpha>(both));
    EXPECT_EQ(Yx::ServiceLocator::getService<IAlpha>()->alpha(), 1);
    // One object, two entries: the count is per interface registered, not per service object.
    EXPECT_EQ(Yx::ServiceLocator::services.size(), 2u);
}
