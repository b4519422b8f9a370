// Job presence on the fee connection, each read under the connection's work lock.
#include "fee/fee_jobs.h"

#include <mutex>

#include "net/stratum_ctx.h"

bool devfee_job_present_hoosat() {
  mutex_lock guard(devfee_ctx.work_lock);
  return devfee_ctx.vek_job_id[0] != '\0';
}

bool devfee_job_present_pepepow() {
  mutex_lock guard(devfee_ctx.work_lock);
  return !devfee_ctx.job.job_id.empty();
}

std::string devfee_job_id_pepepow() {
  mutex_lock guard(devfee_ctx.work_lock);
  return devfee_ctx.job.job_id;
}

std::string devfee_job_id_hoosat() {
  mutex_lock guard(devfee_ctx.work_lock);
  return std::string(devfee_ctx.vek_job_id);
}
