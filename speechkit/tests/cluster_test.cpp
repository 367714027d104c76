// Sharded batches under the two engines the documentation shows: GNU parallel on this machine,
// and a Slurm job array on a single-node Slurm that the test starts itself (munged, slurmctld
// and slurmd with every file in a temporary folder, ports picked free) and stops at the end,
// even when it fails. Either way the merged index and every output equal a one-machine run.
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

// A one-node Slurm of its own: everything it writes is under dir; the destructor stops what
// start() started. A watcher also stops the daemons should this process die before that.
class SlurmCluster {
 public:
  explicit SlurmCluster(const fs::path& dir) : dir_(dir) {}
  ~SlurmCluster() { stop(); }

  // "" when running, else why not.
  std::string start() {
    const std::string d = dir_.string();
    // munged wants every folder above its socket open to all for search.
    for (fs::path p = dir_; p != p.root_path() && p != fs::temp_directory_path(); p = p.parent_path()) {
      fs::create_directories(p);
      fs::permissions(p, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                             fs::perms::group_read | fs::perms::others_read);
    }
    fs::create_directories(dir_ / "state");
    fs::create_directories(dir_ / "spool");
    RunResult r = shell("dd if=/dev/urandom of=" + quote(d + "/munge.key") +
                        " bs=1024 count=1 && chmod 400 " + quote(d + "/munge.key"));
    if (r.status != 0) return "munge key: " + r.out;
    r = shell("munged --key-file=" + quote(d + "/munge.key") + " --socket=" + quote(socket()) +
              " --pid-file=" + quote(d + "/munged.pid") + " --log-file=" + quote(d + "/munged.log") +
              " --seed-file=" + quote(d + "/munged.seed"));
    if (r.status != 0) return "munged: " + r.out + read_file(d + "/munged.log");
    munged_ = true;
    const std::string host = shell("hostname -s").out.substr(0, shell("hostname -s").out.find('\n'));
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
    r = shell(env() + "slurmctld -c -f " + quote(conf_path()));
    if (r.status != 0) return "slurmctld: " + r.out + read_file(d + "/slurmctld.log");
    slurmctld_ = true;
    r = shell(env() + "slurmd -f " + quote(conf_path()));
    if (r.status != 0) return "slurmd: " + r.out + read_file(d + "/slurmd.log");
    slurmd_ = true;
    // Should this process die first, the watcher stops the daemons.
    watcher_ = shell("setsid sh -c " +
                     quote("while kill -0 " + std::to_string(::getpid()) +
                           " 2>/dev/null; do sleep 1; done; " + stop_line()) +
                     " >/dev/null 2>&1 < /dev/null & echo $!")
                   .out;
    watcher_ = watcher_.substr(0, watcher_.find('\n'));
    for (int i = 0; i < 60; ++i) {
      if (shell(env() + "sinfo -h -o %t").out.find("idle") != std::string::npos) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return "the node did not come up: " + read_file(d + "/slurmctld.log") + read_file(d + "/slurmd.log");
  }

  void stop() {
    if (!watcher_.empty()) shell("kill " + watcher_ + " 2>/dev/null");
    watcher_.clear();
    if (munged_ || slurmctld_ || slurmd_) shell(stop_line());
    munged_ = slurmctld_ = slurmd_ = false;
  }

  std::string env() const { return "SLURM_CONF=" + quote(conf_path()) + " "; }
  std::string log() const {
    return read_file((dir_ / "slurmctld.log").string()) + read_file((dir_ / "slurmd.log").string());
  }

 private:
  std::string socket() const { return (dir_ / "munge.sock").string(); }
  std::string conf_path() const { return (dir_ / "slurm.conf").string(); }
  // Ends the daemons by the process ids they wrote, and munged through its own socket.
  std::string stop_line() const {
    const std::string d = dir_.string();
    return "for p in " + quote(d + "/slurmd.pid") + " " + quote(d + "/slurmctld.pid") +
           "; do [ -s \"$p\" ] && kill \"$(cat \"$p\")\" 2>/dev/null; done; sleep 1; munged -s --socket=" +
           quote(socket()) + " 2>/dev/null; true";
  }

  fs::path dir_;
  bool munged_ = false, slurmctld_ = false, slurmd_ = false;
  std::string watcher_;  // process id of the watcher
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
  RunResult r = shell("parallel --will-cite -j 4 " + speechkit_exe() + " analyse " + quote(corpus()) +
                      " -o " + quote(out) + " -j 1 --shard {}/4 ::: 0 1 2 3 < /dev/null");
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
  std::string why = cluster.start();
  ASSERT_EQ(why, "") << why;

  const std::string out = dir_ / "slurm-out";
  const std::string job = dir_ / "job.sh";
  write_file(job, "#!/bin/sh\nexec " + speechkit_exe() + " analyse " + quote(corpus()) + " -o " + quote(out) +
                      " -j 1 --shard \"$SLURM_ARRAY_TASK_ID/$SLURM_ARRAY_TASK_COUNT\"\n");
  // The array as the documentation gives it: N shards, task ids 0 to N-1; --wait returns when
  // all have ended.
  RunResult r = shell(cluster.env() + "sbatch --wait --array=0-2 --output=" + quote(dir_ / "slurm-%a.log") +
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
