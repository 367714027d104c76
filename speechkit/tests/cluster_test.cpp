// Sharded batches under the two engines the documentation shows: GNU parallel on this machine,
// and a Slurm job array on a single-node Slurm that the test starts itself (munged, slurmctld
// and slurmd with every file in a temporary folder, ports picked free). Either way the merged
// index and every output equal a one-machine run. The daemons, and whatever they start, run in
// a process namespace that ends with the test however it ends.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "speechkit/tests/corpus.h"

using namespace speechkit_test;

namespace {

bool on_path(const std::string& program) { return shell("command -v " + quote(program)).status == 0; }

int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

// A one-node Slurm of its own: everything it writes is under dir; its daemons, their job steps
// and the jobs run confined, and end with stop(), with the object, or with the test.
class SlurmCluster {
 public:
  explicit SlurmCluster(const fs::path& dir) : dir_(dir) {}

  // Empty when the cluster can be confined here.
  const std::string& why_not() const { return inside_.why_not(); }

  // "" when running, else why not.
  std::string start() {
    const std::string d = dir_.string();
    fs::create_directories(dir_ / "state");
    fs::create_directories(dir_ / "spool");
    RunResult r = shell("dd if=/dev/urandom of=" + quote(d + "/munge.key") +
                        " bs=1024 count=1 && chmod 400 " + quote(d + "/munge.key"));
    if (r.status != 0) return "munge key: " + r.out;
    // munged wants every folder above its socket open to all for search, for clients of other
    // users; every client here is root, so it is told to go on without (--force) and no folder
    // above the test's own is touched.
    r = run("munged --force --key-file=" + quote(d + "/munge.key") + " --socket=" + quote(socket()) +
            " --pid-file=" + quote(d + "/munged.pid") + " --log-file=" + quote(d + "/munged.log") +
            " --seed-file=" + quote(d + "/munged.seed"));
    if (r.status != 0) return "munged: " + r.out + read_file(d + "/munged.log");
    std::string host = shell("hostname -s").out;
    host = host.substr(0, host.find('\n'));
    std::ofstream conf(conf_path());
    conf << "ClusterName=speechkit\nSlurmctldHost=" << host
         << "(127.0.0.1)\nSlurmUser=root\nSlurmdUser=root\n"
         << "SlurmctldPort=" << free_port() << "\nSlurmdPort=" << free_port() << "\n"
         << "AuthType=auth/munge\nCredType=cred/munge\nAuthInfo=socket=" << socket() << "\n"
         << "StateSaveLocation=" << d << "/state\nSlurmdSpoolDir=" << d << "/spool\n"
         << "SlurmctldPidFile=" << d << "/slurmctld.pid\nSlurmdPidFile=" << d << "/slurmd.pid\n"
         << "SlurmctldLogFile=" << d << "/slurmctld.log\nSlurmdLogFile=" << d << "/slurmd.log\n"
         << "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\nJobAcctGatherType=jobacct_gather/none\n"
         << "AccountingStorageType=accounting_storage/none\nSchedulerType=sched/builtin\n"
         << "SelectType=select/cons_tres\nSelectTypeParameters=CR_CPU\nMpiDefault=none\nReturnToService=2\n"
         << "NodeName=" << host << " NodeAddr=127.0.0.1 CPUs=4 State=UNKNOWN\n"
         << "PartitionName=batch Nodes=" << host << " Default=YES MaxTime=INFINITE State=UP\n";
    conf.close();
    r = run(env() + "slurmctld -c -f " + quote(conf_path()));
    if (r.status != 0) return "slurmctld: " + r.out + read_file(d + "/slurmctld.log");
    r = run(env() + "slurmd -f " + quote(conf_path()));
    if (r.status != 0) return "slurmd: " + r.out + read_file(d + "/slurmd.log");
    for (int i = 0; i < 60; ++i) {
      if (run(env() + "sinfo -h -o %t").out.find("idle") != std::string::npos) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return "the node did not come up: " + read_file(d + "/slurmctld.log") + read_file(d + "/slurmd.log");
  }

  // A command line of the cluster's (sbatch, sinfo) beside its daemons.
  RunResult run(const std::string& line) { return inside_.shell(line); }

  // Ends the daemons and everything they started; returns when all of it is gone.
  void stop() { inside_.end(); }

  std::string env() const { return "SLURM_CONF=" + quote(conf_path()) + " "; }
  std::string log() const {
    return read_file((dir_ / "slurmctld.log").string()) + read_file((dir_ / "slurmd.log").string());
  }

 private:
  std::string socket() const { return (dir_ / "munge.sock").string(); }
  std::string conf_path() const { return (dir_ / "slurm.conf").string(); }

  fs::path dir_;
  testkit::Confinement inside_;
};

class SpeechkitCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    corpus_ = make_mixed_corpus(dir_.path());
    ASSERT_EQ(shell(speechkit_exe() + " analyse " + quote(corpus()) + " -o " + quote(dir_ / "one")).status,
              1);
  }
  std::string corpus() const { return dir_ / "corpus"; }
  void expect_equal_to_one_run(const std::string& outdir) {
    EXPECT_EQ(read_file(outdir + "/index.csv"), read_file(dir_ / "one/index.csv"));
    EXPECT_EQ(outputs_without_timings(outdir), outputs_without_timings(dir_ / "one"));
  }
  ScratchDir dir_{"speechkit_cluster"};
  Corpus corpus_;
};

}  // namespace

TEST_F(SpeechkitCluster, GnuParallelRunsTheShardsAndMergeJoinsThem) {
  if (!on_path("parallel")) GTEST_SKIP() << "GNU parallel is not installed (Debian package parallel)";
  const std::string out = dir_ / "parallel";
  // The line the documentation gives, with 4 shards on 4 job slots.
  const std::string line = "parallel --will-cite -j 4 " + speechkit_exe() + " analyse " + quote(corpus()) +
                           " -o " + quote(out) + " -j 1 --shard {}/4 ::: 0 1 2 3 < /dev/null";
  // Confined where that can be had, so that no job outlives a killed test.
  testkit::Confinement inside;
  RunResult r = inside.why_not().empty() ? inside.shell(line) : shell(line);
  EXPECT_NE(r.status, 255) << r.out;
  RunResult m = shell(speechkit_exe() + " merge " + quote(out));
  ASSERT_EQ(m.status, 0) << m.out << r.out;
  expect_equal_to_one_run(out);
}

TEST_F(SpeechkitCluster, SlurmJobArrayRunsTheShardsAndMergeJoinsThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test's own slurmd runs the jobs with SlurmUser=root";
  for (const char* p : {"munged", "slurmctld", "slurmd", "sbatch", "sinfo"})
    if (!on_path(p)) GTEST_SKIP() << p << " is not installed (Debian packages slurm-wlm and munge)";
  SlurmCluster cluster(fs::path(dir_.path()) / "slurm");
  if (!cluster.why_not().empty()) GTEST_SKIP() << cluster.why_not();
  std::string why = cluster.start();
  ASSERT_EQ(why, "") << why;

  const std::string out = dir_ / "slurm-out";
  const std::string job = dir_ / "job.sh";
  write_file(job, "#!/bin/sh\nexec " + speechkit_exe() + " analyse " + quote(corpus()) + " -o " + quote(out) +
                      " -j 1 --shard \"$SLURM_ARRAY_TASK_ID/$SLURM_ARRAY_TASK_COUNT\"\n");
  // The array as the documentation gives it: N shards, task ids 0 to N-1; --wait returns when
  // all have ended.
  RunResult r = cluster.run(cluster.env() + "sbatch --wait --array=0-2 --output=" + quote(dir_ / "slurm-%a.log") +
                            " " + quote(job));
  // The shards hold the damaged inputs, so some tasks end with status 1 and sbatch says so.
  EXPECT_NE(r.out.find("Submitted batch job"), std::string::npos) << r.out << cluster.log();
  for (int k = 0; k < 3; ++k)
    EXPECT_TRUE(fs::exists(out + "/index.shard-" + std::to_string(k) + "-of-3.csv"))
        << k << ": " << read_file(dir_ / ("slurm-" + std::to_string(k) + ".log")) << cluster.log();
  RunResult m = shell(speechkit_exe() + " merge " + quote(out));
  ASSERT_EQ(m.status, 0) << m.out;
  expect_equal_to_one_run(out);
  cluster.stop();
}
