#include "rendezvous/topic.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::rendezvous {
namespace {

TEST(Topic, AcceptsWhatBrokersTakeAndNothingElse) {
  for (std::string ok : {std::string("quillomar/v1/0123456789ABCDEFGHJK/in"), std::string("a"), std::string("/"),
                         std::string("a//b/"), std::string("caf\xC3\xA9/\xF0\x9F\x98\x80"), std::string(65535, 'x')}) {
    EXPECT_TRUE(ValidTopic(ok)) << ok.substr(0, 40);
  }
  for (std::string bad : {std::string(), std::string("a/#"), std::string("a/+/b"), std::string("a\x01"),
                          std::string("a\x1f"), std::string("a\x7f"), std::string("a\xC2\x80"), std::string("a\xC2\x9F"),
                          std::string("a\0b", 3), std::string("a\xff"), std::string("a\xC3"), std::string("\xED\xA0\x80"),
                          std::string("\xEF\xBF\xBE"), std::string("\xEF\xBF\xBF"), std::string("\xEF\xB7\x90"),
                          std::string("\xF0\x9F\xBF\xBF"), std::string(65536, 'x')}) {
    EXPECT_FALSE(ValidTopic(bad)) << ::testing::PrintToString(bad.substr(0, 40));
  }
}

}  // namespace
}  // namespace qm::rendezvous
