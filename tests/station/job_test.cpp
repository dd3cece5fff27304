// The job file: a complete job and what each key becomes, the faults a malformed one is refused
// with (the key and what is wrong), paths relative to the job file, and the firmware's check
// against the job's SHA-256.
#include "station/job.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/sha256.h"

namespace vantro {
namespace {

namespace fs = std::filesystem;

// Drives the job parser with JSON built in memory, then with real files in a temporary folder.
// ParseJob takes the text and the folder that relative paths start from, and ReadJobFile does the
// same for a job on disk. Both return either a StationJob or a JobFault, so a test asserts which
// one it holds before std::get, which would throw on the other. CheckJobFirmware then takes the
// parsed job and hashes the firmware it names. The digest below serves the parsing tests, where
// only its form counts and no firmware file exists.
constexpr const char* kSha = "2e67872304a61af3735588d886e672adbbb8d2357b355cba588b0547f5cb30e0";

// The required keys, then whatever the case adds.
std::string Job(const std::string& more = "") {
  // The added keys go last, after a comma supplied here, so `more` must have no comma at either
  // end. A required key passed in `more` stands twice in the text, which the duplicate case relies
  // on.
  return std::string(R"({"name":"blink v3","firmware":"fw/blink.hex","sha256":")") + kSha +
         R"(","log":"boards.jsonl")" + (more.empty() ? "" : "," + more) + "}";
}

// A path as this platform writes it once joined (on Windows with backslashes; a path from the
// root stays one from the root of the job folder's drive).
std::string Native(const std::string& path) {
  return std::filesystem::path(path).make_preferred().string();
}

TEST(JobTest, ACompleteJobGivesEveryKeyWithPathsFromTheJobsFolder) {
  // The text stays in a variable because its own digest is compared at the end. write_all is left
  // out, as it is refused together with only_used.
  const std::string text = Job(
      R"("target":"4455","only_used":true,"reset":true,"activate":true,"serial_overwrite":true,)"
      R"("retry":2,"stop_after_failures":3,"read_size":16,"wait":2.5,"serial":"0x5FF0:1000:2",)"
      R"("serial_file":"../serial.txt","station":"bench 2","lot":"L-0412")");
  const auto parsed = ParseJob(text, "/srv/jobs");
  // The streamed part is evaluated only when the assertion fails, so this std::get is reached only
  // when a JobFault is held.
  ASSERT_TRUE(std::holds_alternative<StationJob>(parsed)) << std::get<JobFault>(parsed).Text();
  const StationJob& job = std::get<StationJob>(parsed);
  EXPECT_EQ(job.name, "blink v3");
  EXPECT_EQ(job.firmware, Native("/srv/jobs/fw/blink.hex"));
  EXPECT_EQ(job.log, Native("/srv/jobs/boards.jsonl"));
  EXPECT_EQ(job.firmwareSha256, kSha);
  EXPECT_EQ(job.target, "4455");
  EXPECT_TRUE(job.onlyUsed);
  EXPECT_FALSE(job.writeAll);
  EXPECT_TRUE(job.reset);
  EXPECT_TRUE(job.activate);
  EXPECT_TRUE(job.serialOverwrite);
  EXPECT_EQ(job.retry, 2);
  EXPECT_EQ(job.stopAfterFailures, 3u);
  EXPECT_EQ(job.readSize, 16);
  // Seconds may have a fraction and are kept as milliseconds: 2.5 becomes 2500.
  EXPECT_EQ(job.wait, std::chrono::milliseconds(2500));
  ASSERT_TRUE(job.serialPlan);
  // "0x5FF0:1000:2" splits at the colons into address, start and step.
  EXPECT_EQ(job.serialPlan->address, 0x5FF0u);
  EXPECT_EQ(job.serialPlan->start, 1000u);
  EXPECT_EQ(job.serialPlan->step, 2u);
  // Joining alone would give /srv/jobs/../serial.txt; the expected path has the ".." resolved as
  // well.
  EXPECT_EQ(job.serialFile, Native("/srv/serial.txt"));
  EXPECT_EQ(job.station, "bench 2");
  EXPECT_EQ(job.lot, "L-0412");
  // This is the digest of the job text itself, not firmwareSha256, which the job states for the
  // firmware.
  EXPECT_EQ(job.sha256, Sha256Hex(text));
}

TEST(JobTest, TheRequiredKeysAloneTakeTheDefaults) {
  const auto parsed = ParseJob(Job(R"("target":"auto")"), "");
  ASSERT_TRUE(std::holds_alternative<StationJob>(parsed));
  const StationJob& job = std::get<StationJob>(parsed);
  EXPECT_EQ(job.firmware, "fw/blink.hex");  // no folder: as written
  // "auto" is accepted but stored as no target, so code that reads the job sees an empty value and
  // not the word.
  EXPECT_FALSE(job.target);
  EXPECT_FALSE(job.onlyUsed || job.writeAll || job.reset || job.activate || job.serialOverwrite);
  EXPECT_EQ(job.retry, 0);
  EXPECT_EQ(job.readSize, 59);
  EXPECT_EQ(job.wait, std::chrono::milliseconds(5000));
  // Keys that were not given hold no value, which differs from an empty string.
  EXPECT_FALSE(job.serial || job.serialFile || job.station || job.lot);
}

TEST(JobTest, AnAbsolutePathStaysAsItIs) {
  // Job() has relative paths built in, so this text is written out in full.
  const std::string text = std::string(R"({"name":"n","firmware":"/opt/fw.hex","sha256":")") +
                           kSha + R"(","log":"/var/log/boards.jsonl"})";
  const auto parsed = ParseJob(text, "jobs");
  ASSERT_TRUE(std::holds_alternative<StationJob>(parsed));
  // A plain prefix would give jobs/opt/fw.hex; a path from the root must ignore the job's folder.
  EXPECT_EQ(std::get<StationJob>(parsed).firmware, Native("/opt/fw.hex"));
  EXPECT_EQ(std::get<StationJob>(parsed).log, Native("/var/log/boards.jsonl"));
}

// The fault is compared as a whole, so rewording a message or adding a key to the job format means
// changing the cases below.
struct MalformedCase {
  std::string text;
  std::string fault;  // JobFault::Text()
};

TEST(JobTest, AMalformedJobIsRefusedWithTheKeyAndWhatIsWrong) {
  const std::string sha = std::string(R"("sha256":")") + kSha + "\"";
  // Cases that drop or spoil a required key spell out the whole object; the others add one fault
  // to a valid job through Job(). Numbers are tried just past a limit where there is one: retry
  // ends at 100, so 101 is refused and the message repeats the value given.
  const std::vector<MalformedCase> cases = {
      {R"({"firmware":"a.hex",)" + sha + R"(,"log":"l"})",
       R"("name": missing (a job needs name, firmware, sha256 and log))"},
      {R"({"name":"n",)" + sha + R"(,"log":"l"})",
       R"("firmware": missing (a job needs name, firmware, sha256 and log))"},
      {R"({"name":"n","firmware":"a.hex","log":"l"})",
       R"("sha256": missing (a job needs name, firmware, sha256 and log))"},
      {R"({"name":"n","firmware":"a.hex",)" + sha + "}",
       R"("log": missing (a job needs name, firmware, sha256 and log))"},
      {Job(R"("operator":"ann")"),
       R"("operator": not a key of a job (its keys: name, firmware, sha256, log, target, )"
       R"(only_used, write_all, reset, activate, serial_overwrite, retry, stop_after_failures, )"
       R"(read_size, wait, serial, serial_file, station, lot))"},
      {Job(R"("name":"again")"), R"("name": stands twice)"},
      {Job(R"("retry":"2")"), R"("retry": must be a number, not a string)"},
      {Job(R"("reset":1)"), R"("reset": must be true or false, not a number)"},
      {Job(R"("lot":null)"), R"("lot": must be a string, not null)"},
      {Job(R"("station":["a"])"), R"("station": must be a string, not an array)"},
      {Job(R"("retry":1.5)"), R"("retry": a whole number from 0 to 100, not 1.5)"},
      {Job(R"("retry":101)"), R"("retry": a whole number from 0 to 100, not 101)"},
      {Job(R"("read_size":32)"), R"("read_size": 16 or 59, not 32)"},
      {Job(R"("wait":-1)"), R"("wait": a number of seconds from 0 to 86400, not -1)"},
      {Job(R"("target":"2550")"), R"("target": "auto", "4550" or "4455", not "2550")"},
      {Job(R"("only_used":true,"write_all":true)"),
       R"("write_all": does not go with only_used (which writes only the used blocks))"},
      {Job(R"("serial_file":"s.txt")"), R"("serial_file": needs "serial": "ADDR[:START[:STEP]]")"},
      {Job(R"("serial_overwrite":true)"),
       R"("serial_overwrite": needs "serial": "ADDR[:START[:STEP]]")"},
      {R"({"name":"","firmware":"a.hex",)" + sha + R"(,"log":"l"})",
       R"("name": must not be empty)"},
      {R"({"name":"n","firmware":"",)" + sha + R"(,"log":"l"})", R"("firmware": must name a file)"},
      {R"({"name":"n","firmware":"a.hex","sha256":"abc","log":"l"})",
       R"("sha256": 64 hex digits (the firmware file's SHA-256), not "abc")"},
  };
  for (const MalformedCase& each : cases) {
    const auto parsed = ParseJob(each.text, "");
    // An assertion rather than an expectation: if a case were accepted, the std::get below would
    // throw.
    ASSERT_TRUE(std::holds_alternative<JobFault>(parsed)) << each.text;
    EXPECT_EQ(std::get<JobFault>(parsed).Text(), each.fault) << each.text;
  }
  // The serial's own rule, and a text that is no object.
  const auto serial = ParseJob(Job(R"("serial":"0x7FF1")"), "");
  ASSERT_TRUE(std::holds_alternative<JobFault>(serial));
  // 0x7FF1 lies inside the application area 0x0800..0x7FFF but is not a multiple of 4, so the
  // serial option's alignment rule refuses it, and the fault is put under the job's key.
  EXPECT_EQ(std::get<JobFault>(serial).key, "serial");
  const auto notAnObject = ParseJob("[1,2]", "");
  ASSERT_TRUE(std::holds_alternative<JobFault>(notAnObject));
  // An empty key marks a fault of the whole job, where no single key is to blame.
  EXPECT_EQ(std::get<JobFault>(notAnObject).key, "");
}

// Gives each test a fresh folder with jobs/fw inside. The process id in its name keeps test
// processes running at the same time apart, and SetUp clears whatever an earlier run with the same
// id left behind.
class JobFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("vantro-job-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder / "jobs" / "fw");
  }
  void TearDown() override { fs::remove_all(folder); }
  static void Write(const fs::path& path, const std::string& text) {
    // Binary mode keeps "\n" from becoming "\r\n" on Windows, which would change the digest. The
    // temporary stream closes at the end of the statement, so the content is on disk before the
    // next call reads it.
    std::ofstream(path, std::ios::binary) << text;
  }
  fs::path folder;
};

TEST_F(JobFileTest, TheFirmwareIsFoundBesideTheJobAndCheckedAgainstItsSha256) {
  const std::string firmware = ":00000001FF\n";
  Write(folder / "jobs" / "fw" / "blink.hex", firmware);
  const std::string jobPath = (folder / "jobs" / "line.vantro-job").string();
  const std::string sha = Sha256Hex(firmware);
  const std::string text =
      R"({"name":"line","firmware":"fw/blink.hex","sha256":")" + sha + R"(","log":"boards.jsonl"})";
  Write(jobPath, text);

  auto read = ReadJobFile(jobPath);
  ASSERT_TRUE(std::holds_alternative<StationJob>(read));
  // A copy that can be changed, since the digest is rewritten below while the firmware path stays
  // the same.
  StationJob job = std::get<StationJob>(read);
  EXPECT_EQ(job.file, jobPath);
  // The path starts from the folder of the job file, not from the working directory of the test.
  EXPECT_EQ(job.firmware, (folder / "jobs" / "fw" / "blink.hex").string());
  EXPECT_EQ(job.sha256, Sha256Hex(text));
  const JobFirmware matches = CheckJobFirmware(job);
  EXPECT_EQ(matches.state, JobFirmware::State::Matches);
  EXPECT_EQ(matches.sha256, sha);

  // The same job with the digest in capitals still names the file.
  job.firmwareSha256 = sha;
  for (char& c : job.firmwareSha256)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(CheckJobFirmware(job).state, JobFirmware::State::Matches);

  // Another file at the same name: refused with both digests.
  Write(folder / "jobs" / "fw" / "blink.hex", ":00000001FF\r\n");
  const JobFirmware differs = CheckJobFirmware(job);
  // The added "\r" leaves the HEX record the same but not the bytes, and the digest is taken over
  // the bytes.
  EXPECT_EQ(differs.state, JobFirmware::State::Differs);
  // The job still holds its digest in capitals here, yet the message is expected to show it in
  // lower case, like the digest computed from the file.
  EXPECT_EQ(differs.message, job.firmware + " is not the file this job names (SHA-256 " +
                                 Sha256Hex(":00000001FF\r\n") + ", expected " + sha +
                                 "); nothing was written");

  fs::remove(folder / "jobs" / "fw" / "blink.hex");
  // The file is looked up again on each check, so the same job goes from Matches to Differs to
  // Missing as the disk changes.
  EXPECT_EQ(CheckJobFirmware(job).state, JobFirmware::State::Missing);
}

TEST_F(JobFileTest, AJobFileThatIsMissingOrNoFileIsAFaultOfTheWholeJob) {
  const auto missing = ReadJobFile((folder / "none.vantro-job").string());
  ASSERT_TRUE(std::holds_alternative<JobFault>(missing));
  // With no key to name, Text() is the bare message, without the quoted key and colon seen in the
  // malformed cases.
  EXPECT_EQ(std::get<JobFault>(missing).Text(), "no such job file");
  // SetUp created this folder, so the path exists and is refused for its kind, not as missing.
  const auto directory = ReadJobFile((folder / "jobs").string());
  ASSERT_TRUE(std::holds_alternative<JobFault>(directory));
  EXPECT_EQ(std::get<JobFault>(directory).Text(), "not a regular file");
}

}  // namespace
}  // namespace vantro
