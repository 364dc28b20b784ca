/*
 * Drives the set and del label commands through handleCommandLine and checks the resulting
 * flowDescs and auxPrefixes tables along with the log. A command line is checked as a whole before
 * the label is changed, so a refused one leaves the stored label as it was. An accepted set merges
 * the named attributes into an existing label or enters a new one with defaults. Aux prefixes tie
 * a main label to the aux flows made from it, and both tables must stay in step when a label is
 * set again or deleted. The last tests look at the name lookups and the copying of a FlowDesc
 * directly.
 */
#include "ferryTestLog.h"

#include "commandChannel.h"
#include "ferryLog.h"
#include "forwarderContext.h"
#include "labelAttrs.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <memory>
#include <string>

namespace {

// Each test gets its own context, so labels entered by one test are not seen by another.
class LabelAttrsTest : public testing::Test {
 protected:
   // Restricts hosts to numeric addresses, so names such as host.invalid fail at once without a
   // DNS query.
   void SetUp() override { IPAddrInfo::setNumericHostsOnly(true); }

   // Runs one command line and returns what it logged.
   std::string run(const std::string &line, bool expectOk)
   {
      bool ok = false;
      std::string log = capturedLog([&] { ok = handleCommandLine(line, ctx); });
      EXPECT_EQ(expectOk, ok) << line << "\n" << log;
      return log;
   }

   // Returns null for an unknown label. The pointer refers into flowDescs, so it must not be used
   // after that label has been deleted.
   const FlowDesc *label(uint32_t l)
   {
      auto it = ctx->endpointMgr->flowDescs.find(l);
      return it == ctx->endpointMgr->flowDescs.end() ? nullptr : &it->second;
   }

   std::shared_ptr<UFwdForwarderContext> ctx = std::make_shared<UFwdForwarderContext>(2);
};

TEST_F(LabelAttrsTest, SetEntersLabelWithAddressAndDefaults)
{
   // 0x1f40 is 8000, which shows that labels may be given in hexadecimal.
   run("set label 0x1f40 up_ip 127.0.0.1 up_port 7000", true);
   const FlowDesc *fd = label(8000);
   ASSERT_NE(nullptr, fd);
   EXPECT_FALSE(fd->isAux);
   EXPECT_EQ("127.0.0.1", fd->up.peerAddr.host);
   EXPECT_EQ(7000, fd->up.peerAddr.port);
   EXPECT_EQ(AF_INET, fd->up.peerAddr.family);
   const auto *sin = reinterpret_cast<const sockaddr_in *>(fd->up.peerAddr.addr);
   // IPAddrInfo keeps the port twice: in host byte order in its port field and in network byte
   // order inside the socket address.
   EXPECT_EQ(htons(7000), sin->sin_port);
   EXPECT_FALSE(fd->down.peerAddr.isSet());
   for (const HmacInfo *h :
        {&fd->down.inHmac, &fd->down.outHmac, &fd->up.inHmac, &fd->up.outHmac}) {
      EXPECT_EQ(0u, h->key.size());
      EXPECT_EQ("sha1", h->algo);
      EXPECT_EQ(HmacDigest::Sha1, h->algofunc);
   }
   EXPECT_EQ(-1, fd->up.outDscpV4);
   EXPECT_EQ(-1, fd->down.outDscpV6);
   EXPECT_EQ(0u, fd->down.label);
   EXPECT_EQ(0u, fd->upAuxFlowLabel);
   EXPECT_TRUE(ctx->endpointMgr->auxPrefixes.empty());
}

// One command that must fail, with two pieces of text that must both appear in its log.
struct RefusedCase {
   const char *line;
   const char *message;  // the specific error line
   const char *followUp; // the line naming the label
};

// The label in the follow-up line is the one read so far. Attributes are handled in name order, so
// a fault in down_label is met before label itself and reports label 0, while a fault in up_in_key
// comes later and reports label 5.
const RefusedCase kRefusedSets[] = {
    {"set label 0",
     "error validateLabelLikeString: bad label-like value, 'label': reserved labelVal '0'\n",
     "error setLabelAttrs: bad command for label 0\n"},
    {"set up_ip 127.0.0.1 up_port 7000",
     "error UFwd_setFlowDescLabelAttrs: Invalid Attr,  'label' field is missing\n",
     "error setLabelAttrs: bad command for label 0\n"},
    // Names are walked in byte order: colour comes before label, zone after it.
    {"set label 5 colour red",
     "error UFwd_setFlowDescLabelAttrs: Invalid Attr,  name 'colour' unrecognized\n",
     "error setLabelAttrs: bad command for label 0\n"},
    {"set label 5 zone red", "name 'zone' unrecognized\n", "for label 5\n"},
    {"set label 4294967296",
     "error validateLabelLikeString: bad label-like value, 'label': illegal labelVal '4294967296' "
     "exceeds '4294967295'\n",
     "error setLabelAttrs: bad command for label 0\n"},
    {"set label 5 down_aux_flow_label_prefix 65536",
     "'down_aux_flow_label_prefix': illegal labelVal '65536' exceeds '65535'\n",
     "error setLabelAttrs: bad command for label 0\n"},
    {"set label 5x", "'label': bogus labelVal '5x'\n", "for label 0\n"},
    {"set label 5 up_in_key abc", "error UFwd_validateHmacKeyString: bad key, odd length\n",
     "for label 5\n"},
    {"set label 5 up_in_key 0g", "bad key, illegal character\n", "for label 5\n"},
    {"set label 5 up_out_algo SHA1", "error UFwd_validateHmacAlgoString: unknown algo 'SHA1'\n",
     "for label 5\n"},
    {"set label 5 up_out_dscp_v4 1x", "error UFwd_validateDscpString: ' Bad dscp value: 1x\n",
     "for label 5\n"},
    {"set label 5 up_addrinfo 10.0.0.1|x",
     "error UFwd_validateAddrInfoString: up_addrinfo: unresolvable address '10.0.0.1|x' Bad port "
     "value\n",
     "for label 5\n"},
    {"set label 5 up_port 70000", "unresolvable address '|70000' Bad port value\n",
     "for label 5\n"},
    {"set label 5 up_ip host.invalid up_port 7",
     "error UFwd_validateAddrInfoString: up_addrinfo: unresolvable address "
     "'host.invalid|7'getaddrinfo: "
     "host.invalid|7: err ",
     "for label 5\n"},
    {"set label 5 down_label 0", "'down_label': reserved labelVal '0'\n", "for label 0\n"},
    {"set label 5 up_label 7 up_ip",
     "error setLabelAttrs: bad command, missing value after up_ip\n", ""},
};

TEST_F(LabelAttrsTest, RefusedSetsLogAndChangeNothing)
{
   // Gives label 5 known values, so that a partly applied command would show up as a difference in
   // the checks after each row.
   run("set label 5 up_ip 10.0.0.1 up_port 7000 up_out_dscp_v4 10", true);
   for (const auto &c : kRefusedSets) {
      std::string log = run(c.line, false);
      EXPECT_NE(std::string::npos, log.find(c.message)) << c.line << "\n" << log;
      EXPECT_NE(std::string::npos, log.find(c.followUp)) << c.line << "\n" << log;
      // Still one entry: refused commands for other labels, such as 0 or 4294967296, must not
      // create any.
      ASSERT_EQ(1u, ctx->endpointMgr->flowDescs.size()) << c.line;
      const FlowDesc *fd = label(5);
      ASSERT_NE(nullptr, fd);
      EXPECT_EQ("10.0.0.1", fd->up.peerAddr.host) << c.line;
      EXPECT_EQ(7000, fd->up.peerAddr.port) << c.line;
      EXPECT_EQ(10, fd->up.outDscpV4) << c.line;
      EXPECT_EQ(0u, fd->up.inHmac.key.size()) << c.line;
   }
}

TEST_F(LabelAttrsTest, LabelLimitsAreTaken)
{
   // These are the largest values that fit: 4294967295 is 2^32 - 1 for a label and 65535 is 2^16 -
   // 1 for a prefix. The aux label is given too because the prefix is registered only together
   // with it.
   run("set label 4294967295 down_aux_flow_label_prefix 65535 up_aux_flow_label 1", true);
   const FlowDesc *fd = label(4294967295u);
   ASSERT_NE(nullptr, fd);
   EXPECT_EQ(65535, fd->downAuxFlowLabelPrefix);
   EXPECT_EQ(4294967295u, ctx->endpointMgr->auxPrefixes.at(65535).mainLabel);
}

TEST_F(LabelAttrsTest, KeysAreReadTwoDigitsPerByte)
{
   // 256 hex digits make 128 bytes, the longest key accepted. Two more digits would make 129 bytes
   // and are refused below.
   std::string longest(256, 'f');
   run("set label 5 up_in_key 0aF1 down_out_key " + longest, true);
   const FlowDesc *fd = label(5);
   ASSERT_NE(nullptr, fd);
   ASSERT_EQ(2u, fd->up.inHmac.key.size());
   // Digits pair up from the left and either case is accepted: 0aF1 becomes 0x0a, 0xf1.
   EXPECT_EQ(0x0a, fd->up.inHmac.key.data()[0]);
   EXPECT_EQ(0xf1, fd->up.inHmac.key.data()[1]);
   ASSERT_EQ(128u, fd->down.outHmac.key.size());
   EXPECT_EQ(0xff, fd->down.outHmac.key.data()[127]);
   std::string log = run("set label 5 up_in_key " + longest + "00", false);
   EXPECT_NE(std::string::npos, log.find("bad key, too long\n")) << log;
   log = run("set label 5 up_in_key 0a up_in_algo sha256", true);
   // The algorithm name and its digest selector have to change together, since both are stored.
   EXPECT_EQ(HmacDigest::Sha256, label(5)->up.inHmac.algofunc);
   EXPECT_EQ("sha256", label(5)->up.inHmac.algo);
}

TEST_F(LabelAttrsTest, DscpOutOfRangeIsIgnoredAndResetsToDefault)
{
   // -1 is accepted as a value and stands for no mark, the same as the default.
   run("set label 5 up_out_dscp_v4 10 down_out_dscp_v6 -1", true);
   EXPECT_EQ(10, label(5)->up.outDscpV4);
   // 64 is one above the six-bit maximum of 63. The command still succeeds with a warning, and the
   // stored 10 is replaced by -1 rather than kept. Text that is no number, such as 1x, refuses the
   // whole command instead.
   std::string log = run("set label 5 up_out_dscp_v4 64", true);
   EXPECT_NE(std::string::npos,
             log.find("warn UFwd_validateDscpString: ' Ignore invalid DSCP value: 64'\n"))
       << log;
   EXPECT_EQ(-1, label(5)->up.outDscpV4);
   run("set label 5 up_out_dscp_v6 0x3f", true);
   EXPECT_EQ(63, label(5)->up.outDscpV6);
}

TEST_F(LabelAttrsTest, PartialAddressesMergeWithTheLabel)
{
   run("set label 5 up_ip 10.0.0.1 up_port 7000", true);
   run("set label 5 up_port 7001", true);
   EXPECT_EQ("10.0.0.1", label(5)->up.peerAddr.host);
   EXPECT_EQ(7001, label(5)->up.peerAddr.port);
   run("set label 5 up_ip 10.0.0.2", true);
   EXPECT_EQ("10.0.0.2", label(5)->up.peerAddr.host);
   EXPECT_EQ(7001, label(5)->up.peerAddr.port);
   EXPECT_TRUE(label(5)->up.peerAddr.isSet());
   // Neither host nor port without a bar: the label keeps its address.
   run("set label 5 up_addrinfo 10.0.0.9", true);
   EXPECT_EQ("10.0.0.2", label(5)->up.peerAddr.host);
   // A new label has no earlier address to keep, so the same barless text leaves the peer unset.
   run("set label 6 up_addrinfo 10.0.0.9", true);
   EXPECT_FALSE(label(6)->up.peerAddr.isSet());
   // An explicit addrinfo wins over ip and port of the same command.
   run("set label 7 up_ip 10.0.0.1 up_port 1 up_addrinfo ::1|7000", true);
   EXPECT_EQ("::1", label(7)->up.peerAddr.host);
   EXPECT_EQ(AF_INET6, label(7)->up.peerAddr.family);
}

TEST_F(LabelAttrsTest, UnresolvableMergeKeepsTheLabel)
{
   run("set label 5 up_ip 10.0.0.1 up_port 7000", true);
   // The message shows the merged text 'not-numeric|7000': the new host was joined with the stored
   // port before the lookup failed. The stored address changes only after a successful lookup.
   std::string log = run("set label 5 up_ip not-numeric", false);
   EXPECT_NE(std::string::npos,
             log.find("error UFwd_validateAddrInfoString: up_addrinfo: unresolvable address "
                      "'not-numeric|7000'getaddrinfo: "))
       << log;
   EXPECT_NE(std::string::npos, log.find("error setLabelAttrs: bad command for label 5\n")) << log;
   EXPECT_EQ("10.0.0.1", label(5)->up.peerAddr.host);
}

TEST_F(LabelAttrsTest, SetKeepsUnnamedMembers)
{
   run("set label 5 up_in_key 0102 up_label 9 down_out_dscp_v4 3", true);
   // The second command names one attribute, and the key, the other label and the DSCP value of
   // the first must survive it.
   run("set label 5 down_label 4", true);
   const FlowDesc *fd = label(5);
   EXPECT_EQ(2u, fd->up.inHmac.key.size());
   EXPECT_EQ(9u, fd->up.label);
   EXPECT_EQ(4u, fd->down.label);
   EXPECT_EQ(3, fd->down.outDscpV4);
}

TEST_F(LabelAttrsTest, AuxPrefixIsOwnedByTheFirstLabel)
{
   run("set label 5 down_aux_flow_label_prefix 7 up_aux_flow_label 0x10000", true);
   std::string log =
       run("set label 6 down_aux_flow_label_prefix 7 up_aux_flow_label 0x20000", true);
   EXPECT_NE(std::string::npos,
             log.find("warn setLabelAttrs: Aux. flow label prefix added more than once; ignoring; "
                      "label 6; label prefix 7\n"))
       << log;
   EXPECT_EQ(5u, ctx->endpointMgr->auxPrefixes.at(7).mainLabel);
   ASSERT_NE(nullptr, label(6));
   // A prefix alone, without the aux label, registers nothing.
   run("set label 8 down_aux_flow_label_prefix 9", true);
   EXPECT_EQ(0u, ctx->endpointMgr->auxPrefixes.count(9));
}

TEST_F(LabelAttrsTest, DeleteRemovesTheLabelWithItsAuxFlows)
{
   run("set label 5 down_aux_flow_label_prefix 7 up_aux_flow_label 0x10000", true);
   {
      // An aux flow as the forwarding path makes it.
      EndpointManager &mgr = *ctx->endpointMgr;
      // An aux flow is a copy of its main label's description under a label of its own. 0x70001 is
      // 7 * 65536 + 1, with the prefix in the upper 16 bits.
      FlowDesc aux = mgr.flowDescs.at(5);
      aux.isAux = true;
      aux.label = 0x70001;
      mgr.flowDescs[aux.label] = aux;
      // The delete finds aux flows through this set, so an entry in flowDescs alone would be left
      // behind.
      mgr.auxPrefixes.at(7).auxLabels.insert(aux.label);
   }
   std::string log = run("del label 5 up_ip", false);
   EXPECT_NE(std::string::npos,
             log.find("error deleteLabel: bad command, missing value after up_ip\n"));
   // The main label and its aux flow are both still there after the refused delete.
   EXPECT_EQ(2u, ctx->endpointMgr->flowDescs.size());
   // Attributes on a delete are validated too, so an unknown algorithm refuses it although a
   // delete has no use for the value.
   log = run("del label 5 up_out_algo md5", false);
   EXPECT_NE(std::string::npos, log.find("error label 5\n")) << log;
   run("del label 5", true);
   EXPECT_TRUE(ctx->endpointMgr->flowDescs.empty());
   EXPECT_TRUE(ctx->endpointMgr->auxPrefixes.empty());
   // Deleting a label that no longer exists counts as success, so a repeated delete does no harm.
   run("del label 5", true);
   // Deleted then set again: defaults.
   run("set label 5", true);
   EXPECT_EQ(0u, label(5)->downAuxFlowLabelPrefix);
}

TEST_F(LabelAttrsTest, SetOfAnExistingLabelReregistersItsPrefix)
{
   run("set label 5 down_aux_flow_label_prefix 7 up_aux_flow_label 0x10000", true);
   // Enters an aux flow by hand. Setting label 5 again must drop it, as it holds a copy of the
   // earlier description, and must register the prefix anew without taking label 5 for a second
   // owner.
   ctx->endpointMgr->auxPrefixes.at(7).auxLabels.insert(0x70001);
   ctx->endpointMgr->flowDescs[0x70001] = ctx->endpointMgr->flowDescs.at(5);
   std::string log = run("set label 5 up_label 3", true);
   EXPECT_EQ(std::string::npos, log.find("more than once")) << log;
   EXPECT_EQ(5u, ctx->endpointMgr->auxPrefixes.at(7).mainLabel);
   EXPECT_TRUE(ctx->endpointMgr->auxPrefixes.at(7).auxLabels.empty());
   EXPECT_EQ(0u, ctx->endpointMgr->flowDescs.count(0x70001));
}

TEST(LabelRefsTest, UnknownNamesThrow)
{
   FlowDesc fd;
   // A name that exists but belongs to another kind of attribute is refused like an unknown one.
   EXPECT_THROW(refAddrInfoByName(fd, "label"), std::invalid_argument);
   EXPECT_THROW(refHmacInfoByName(fd, "up_label"), std::invalid_argument);
   EXPECT_THROW(refDscpByName(fd, "up_in_key"), std::invalid_argument);
   // The algorithm and key names of one direction lead to the same HmacInfo, because that object
   // holds both.
   EXPECT_EQ(&fd.down.outHmac, &refHmacInfoByName(fd, "down_out_algo"));
   EXPECT_EQ(&fd.down.outHmac, &refHmacInfoByName(fd, "down_out_key"));
}

TEST(FlowDescCopyTest, CopiesKeysButNeverContexts)
{
   FlowDesc fd;
   uint8_t key[3] = {1, 2, 3};
   fd.up.outHmac.key.assign(key, sizeof key);
   FlowDesc copy = fd;
   ASSERT_EQ(3u, copy.up.outHmac.key.size());
   // Each copy has its own key buffer, so changing or destroying one description leaves the key of
   // the other intact.
   EXPECT_NE(fd.up.outHmac.key.data(), copy.up.outHmac.key.data());
   EXPECT_TRUE(copy.up.outHmac.key == fd.up.outHmac.key);
   EXPECT_EQ(nullptr, copy.up.outHmac.ctx.get());
}

} // namespace
