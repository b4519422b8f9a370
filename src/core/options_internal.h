// Handlers shared by the option dispatcher's files; each ends the process on a rejected value.
#pragma once

// base-10 strtol (trailing text ignored); outside [low, high] ends with usage_error().
long option_integer(const char* argument, long low, long high);

// Pool identity and URLs.
void apply_user_option(const char* argument);
void apply_pass_option(char* argument, bool in_argv);
void apply_primary_url_option(const char* argument);
void apply_backup_url_option(char* argument, bool in_argv);
void apply_rpc_url_option(const char* argument);
void apply_api_bind_option(const char* argument);
void apply_tls_fingerprint_option(const char* argument);
void apply_coinbase_addr_option(const char* argument);
void forget_hidden_passwords();

// GPU lists and tuning, fee mode, placement.
void apply_gpu_id_option(const char* argument);
void apply_gpu_oc_option(const char* argument);
void apply_gpu_fan_option(const char* argument);
void apply_exp_threshold_option(const char* argument);
void apply_batch_size_option(const char* argument);
void apply_devfee_mode_option(const char* argument);
void apply_cpu_affinity_option(const char* argument);
