// A process of its own: the first session id a process issues is 1.
#include <orutransport/LoopbackTransport.hpp>

#include <gtest/gtest.h>

TEST(FirstSessionIdTest, TheFirstIdOfAProcessIs1AndIdsRiseByOne) {
    boost::shared_ptr<orutransport::LoopbackTransport> transport = orutransport::LoopbackTransport::Create(1);
    boost::shared_ptr<orutransport::Session> first = transport->ClientStart();
    boost::shared_ptr<orutransport::Session> second = transport->ClientStart();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(1u, first->GetID());
    EXPECT_EQ(2u, second->GetID());
}
