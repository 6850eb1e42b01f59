// The command client: one operation per command the page uses. Each takes one
// object whose keys are the command's argument keys (absent optionals go out
// as null), answers an envelope and never throws.

import { Channel, invoke } from '../bridge';
import { preferredMirrorForRequests } from '../settings/document';
import { type Envelope, failure, toEnvelope } from './envelope';
import { clampMaxTokens } from './format';
import {
  normalizeBatchResult,
  normalizeBatchStats,
  normalizeCacheStats,
  normalizeChatSessions,
  normalizeDownloadTasks,
  normalizeModels,
  normalizeSmartRecommendations,
} from './records';

export type Call = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

export interface ChatMessage {
  role: string;
  content: string;
  files?: unknown[];
  [key: string]: unknown;
}

export interface ChatArgs {
  messages: ChatMessage[];
  modelId?: string | null;
  thinkingMode?: string | null;
  maxTokensOverride?: number | null;
}

export interface ChatStreamArgs extends ChatArgs {
  uiLang?: string | null;
  traceId?: string | null;
}

type Keys<A> = readonly (keyof A & string)[];

// `keys` of `args`, each null when absent.
function pick<A extends object>(args: A, keys: Keys<A>): Record<string, unknown> {
  const source = args as Record<string, unknown>;
  return Object.fromEntries(keys.map((key) => [key, source[key] ?? null]));
}

// Only the keys of `args` the caller gave.
function given<A extends object>(args: A, keys: Keys<A>): Record<string, unknown> {
  const source = args as Record<string, unknown>;
  return Object.fromEntries(keys.filter((key) => source[key] !== undefined).map((key) => [key, source[key]]));
}

function nullWhenEmpty(value: string | null | undefined): string | null {
  return value ? value : null;
}

export function createClient(call: Call = invoke) {
  async function run<T>(cmd: string, args: Record<string, unknown>, shape?: (data: unknown) => T) {
    let envelope: Envelope<T>;
    try {
      envelope = toEnvelope<T>(await call(cmd, args));
    } catch (reason) {
      return failure<T>(reason);
    }
    if (envelope.success && shape) envelope.data = shape(envelope.data);
    return envelope;
  }

  // An operation without arguments.
  const none =
    (cmd: string) =>
    <T = unknown>(): Promise<Envelope<T>> =>
      run<T>(cmd, {});
  // An operation that passes its arguments through.
  const pass =
    <A extends object>(cmd: string, keys: Keys<A>) =>
    <T = unknown>(args: A): Promise<Envelope<T>> =>
      run<T>(cmd, pick(args, keys));
  // An operation whose answer the client rebuilds.
  const shaped =
    <T>(cmd: string, shape: (data: unknown) => T) =>
    (): Promise<Envelope<T>> =>
      run(cmd, {}, shape);
  const mirror = (value: string | null | undefined) => value ?? preferredMirrorForRequests();

  return {
    // Models
    getModels: shaped('get_models', normalizeModels),
    getLocalModels: shaped('get_local_models', normalizeModels),
    searchModels: (args: { query: string }) => run('search_models', pick(args, ['query']), normalizeModels),
    getSmartModelRecommendations: shaped('get_smart_model_recommendations', normalizeSmartRecommendations),
    loadModel: pass<{ modelId: string; locale?: string | null }>('load_model', ['modelId', 'locale']),
    unloadModel: <T = unknown>(args: { modelId?: string | null } = {}) =>
      run<T>('unload_model', { modelId: nullWhenEmpty(args.modelId) }),
    deleteModel: pass<{ modelId: string }>('delete_model', ['modelId']),
    getLoadedModelIds: none('get_loaded_model_ids'),
    getMlxModelProfile: pass<{ modelId: string }>('get_mlx_model_profile', ['modelId']),
    setMlxModelProfile: pass<{ modelId: string; profile: Record<string, unknown> }>('set_mlx_model_profile', [
      'modelId',
      'profile',
    ]),
    clearMlxModelProfile: pass<{ modelId: string }>('clear_mlx_model_profile', ['modelId']),

    // Downloads
    createDownloadTask: (args: {
      modelId: string;
      modelName?: string | null;
      url?: string | null;
      hfRepo?: string | null;
      artifactFilename?: string | null;
      quantization?: string | null;
    }) =>
      run<string[]>('create_download_task', {
        ...pick(args, ['modelId', 'modelName', 'url', 'hfRepo', 'artifactFilename', 'quantization']),
        preferredMirror: preferredMirrorForRequests(),
      }),
    startDownload: pass<{ taskId: string }>('start_download', ['taskId']),
    pauseDownload: pass<{ taskId: string }>('pause_download', ['taskId']),
    resumeDownload: pass<{ taskId: string }>('resume_download', ['taskId']),
    cancelDownload: pass<{ taskId: string }>('cancel_download', ['taskId']),
    getDownloadTasks: shaped('get_download_tasks', normalizeDownloadTasks),
    cleanupCompletedDownloads: none('cleanup_completed_downloads'),
    getDownloadProgress: pass<{ taskId: string }>('get_download_progress', ['taskId']),

    // Chat
    chatCompletion: <T = unknown>(args: ChatArgs) =>
      run<T>('chat_completion', {
        messages: args.messages.map(({ role, content }) => ({ role, content })),
        modelId: args.modelId ?? null,
        thinkingMode: args.thinkingMode ?? null,
        maxTokensOverride: clampMaxTokens(args.maxTokensOverride),
      }),
    // The streamed content reaches `onMessage` only; the envelope tells
    // whether the command ended well.
    chatCompletionStream: async <M = unknown>(
      args: ChatStreamArgs,
      onMessage: (message: M) => void,
    ): Promise<Envelope<unknown>> => {
      const channel = new Channel<M>(onMessage);
      try {
        const data = await call('chat_completion_stream', {
          messages: args.messages.map(({ role, content, files }) =>
            Array.isArray(files) && files.length > 0 ? { role, content, files } : { role, content },
          ),
          modelId: args.modelId ?? null,
          thinkingMode: args.thinkingMode ?? 'standard',
          maxTokensOverride: clampMaxTokens(args.maxTokensOverride),
          uiLang: args.uiLang ?? null,
          traceId: args.traceId ?? null,
          channel,
        });
        return { success: true, data };
      } catch (reason) {
        return failure(reason);
      }
    },
    listChatSessions: shaped('list_chat_sessions', normalizeChatSessions),
    getChatSession: pass<{ sessionId: string }>('get_chat_session', ['sessionId']),
    saveChatSession: pass<{ id: string; modelId: string; title?: string | null; messages: unknown[] }>(
      'save_chat_session',
      ['id', 'modelId', 'title', 'messages'],
    ),
    deleteChatSession: pass<{ sessionId: string }>('delete_chat_session', ['sessionId']),

    // Caches
    getCacheStats: shaped('get_cache_stats', normalizeCacheStats),
    clearCache: none('clear_cache'),
    clearCacheLayer: pass<{ layer: string }>('clear_cache_layer', ['layer']),
    revealCacheFolder: pass<{ layer: string }>('reveal_cache_folder', ['layer']),

    // Mirrors and hub
    getMirrors: none('get_mirrors'),
    testMirror: pass<{ name: string }>('test_mirror', ['name']),
    searchHfModels: <T = unknown>(args: {
      query: string;
      limit?: number | null;
      library?: string | null;
      language?: string | null;
      tags?: string[] | null;
      preferredMirror?: string | null;
    }) =>
      run<T>('search_hf_models', {
        ...pick(args, ['query', 'library', 'language', 'tags']),
        limit: args.limit ?? 20,
        preferredMirror: mirror(args.preferredMirror),
      }),
    getTrendingHfModels: <T = unknown>(args: { preferredMirror?: string | null } = {}) =>
      run<T>('get_trending_hf_models', { preferredMirror: mirror(args.preferredMirror) }),
    getHfModelDetails: <T = unknown>(args: { modelId: string; preferredMirror?: string | null }) =>
      run<T>('get_hf_model_details', { modelId: args.modelId, preferredMirror: mirror(args.preferredMirror) }),

    // API keys
    generateApiKey: pass<{
      name: string;
      permissions: string[];
      expiresInDays?: number | null;
      rateLimit?: number | null;
      allowedModels?: string[] | null;
      description?: string | null;
      quotaMaxRequests?: number | null;
      quotaMaxInputTokens?: number | null;
      quotaMaxOutputTokens?: number | null;
    }>('generate_api_key', [
      'name',
      'permissions',
      'expiresInDays',
      'rateLimit',
      'allowedModels',
      'description',
      'quotaMaxRequests',
      'quotaMaxInputTokens',
      'quotaMaxOutputTokens',
    ]),
    listApiKeys: none('list_api_keys'),
    revokeApiKey: pass<{ keyId: string }>('revoke_api_key', ['keyId']),
    rotateApiKey: pass<{ keyId: string }>('rotate_api_key', ['keyId']),
    deleteApiKey: pass<{ keyId: string }>('delete_api_key', ['keyId']),
    getApiKeyRateLimit: pass<{ keyId: string }>('get_api_key_rate_limit', ['keyId']),
    updateApiKeyQuota: <T = unknown>(args: {
      keyId: string;
      quotaMaxRequests?: number | null;
      quotaMaxInputTokens?: number | null;
      quotaMaxOutputTokens?: number | null;
      rateLimit?: number | null;
      usageCountUpdate?: number;
      usageInputTokensUpdate?: number;
      usageOutputTokensUpdate?: number;
      expiresInDaysUpdate?: number;
    }) =>
      run<T>('update_api_key_quota', {
        ...pick(args, ['keyId', 'quotaMaxRequests', 'quotaMaxInputTokens', 'quotaMaxOutputTokens', 'rateLimit']),
        ...given(args, ['usageCountUpdate', 'usageInputTokensUpdate', 'usageOutputTokensUpdate', 'expiresInDaysUpdate']),
      }),

    // Local server and inference backend
    getOpenaiLocalServerStatus: none('get_openai_local_server_status'),
    setOpenaiLocalServerConfig: <T = unknown>(args: { bindHost: string; port: number }) =>
      run<T>('set_openai_local_server_config', { payload: { bindHost: args.bindHost, port: args.port } }),
    startOpenaiLocalServer: none('start_openai_local_server'),
    stopOpenaiLocalServer: none('stop_openai_local_server'),
    restartOpenaiLocalServer: none('restart_openai_local_server'),
    getInferenceBackendPreference: none('get_inference_backend_preference'),
    setInferenceBackendPreference: pass<{ backend: string }>('set_inference_backend_preference', ['backend']),

    // Remote access
    getRemoteAccessStatus: none('get_remote_access_status'),
    saveRemoteAccessConfig: <T = unknown>(args: {
      domain?: string;
      acmeEmail?: string;
      useStaging?: boolean;
      autoRenew?: boolean;
      httpsPort?: number;
      enabled?: boolean;
    }) =>
      run<T>('save_remote_access_config', {
        payload: given(args, ['domain', 'acmeEmail', 'useStaging', 'autoRenew', 'httpsPort', 'enabled']),
      }),
    requestRemoteAcmeCertificate: none('request_remote_acme_certificate'),
    startRemoteHttpsServer: none('start_remote_https_server'),
    stopRemoteHttpsServer: none('stop_remote_https_server'),
    explainRemoteAccessDns: none('explain_remote_access_dns'),

    // Batch and preheat
    batchCompletions: (args: { requests: unknown[] }) =>
      run('batch_completions', pick(args, ['requests']), normalizeBatchResult),
    getBatchStats: shaped('get_batch_stats', normalizeBatchStats),
    preheatModel: pass<{ modelId: string; strategy?: string | null }>('preheat_model', ['modelId', 'strategy']),
    getPreheatStatus: pass<{ modelId: string }>('get_preheat_status', ['modelId']),
    getPreheatEnabled: none('get_preheat_enabled'),
    setPreheatEnabled: pass<{ enabled: boolean }>('set_preheat_enabled', ['enabled']),

    // System, usage, recovery
    getSystemStatus: none('get_system_status'),
    getUsageAnalytics: none('get_usage_analytics'),
    clearUsageAnalyticsHistory: none('clear_usage_analytics_history'),
    getInferenceRecoveryStatus: none('get_inference_recovery_status'),
    recoverInferenceSoftUser: none('recover_inference_soft_user'),
    recoverInferenceHardUser: none('recover_inference_hard_user'),

    // Autonomy and upgrade safety
    getModelAutonomyStatus: pass<{ modelId: string }>('get_model_autonomy_status', ['modelId']),
    getAutonomyWeeklyReport: <T = unknown>(args: { weeks?: number | null } = {}) =>
      run<T>('get_autonomy_weekly_report', { weeks: args.weeks ?? 4 }),
    getUpgradeState: pass<{ modelFamily: string }>('get_upgrade_state', ['modelFamily']),
    triggerUpgradePreflight: pass<{ modelFamily: string; modelPath?: string | null }>('trigger_upgrade_preflight', [
      'modelFamily',
      'modelPath',
    ]),
    evaluateUpgradeCanary: <T = unknown>(args: {
      modelFamily: string;
      currentPercent: number;
      baseline: Record<string, unknown>;
      current: Record<string, unknown>;
    }) => run<T>('evaluate_upgrade_canary', { ...args }),
    triggerUpgradeRollback: pass<{ modelFamily: string; modelId: string }>('trigger_upgrade_rollback', [
      'modelFamily',
      'modelId',
    ]),
    getUpgradeReport: <T = unknown>(args: { modelFamily?: string | null; limit?: number | null } = {}) =>
      run<T>('get_upgrade_report', { modelFamily: args.modelFamily ?? null, limit: args.limit ?? 200 }),
    getUpgradeSafetyConfig: none('get_upgrade_safety_config'),
    setUpgradeSafetyConfig: pass<{ payload: Record<string, unknown> }>('set_upgrade_safety_config', ['payload']),
    analyzeUpgradeImpact: <T = unknown>(args: { releaseNotes: string; hardwareProfile: string; weeklySummary: string }) =>
      run<T>('analyze_upgrade_impact', { ...args }),
    runWeeklyOpsLoop: none('run_weekly_ops_loop'),

    // Inference preferences and runtime
    getMlxIpcPrefs: none('get_mlx_ipc_prefs'),
    getMlxIpcHardwareDefaults: none('get_mlx_ipc_hardware_defaults'),
    setMlxIpcPrefs: pass<{ kvBits?: number | null; kvGroupSize?: number | null; quantizedKvStart?: number | null }>(
      'set_mlx_ipc_prefs',
      ['kvBits', 'kvGroupSize', 'quantizedKvStart'],
    ),
    getMlxMetalMemoryPoolFraction: none('get_mlx_metal_memory_pool_fraction'),
    setMlxMetalMemoryPoolFraction: pass<{ fraction: number }>('set_mlx_metal_memory_pool_fraction', ['fraction']),
    getMlxResidentWorkerEnabled: none('get_mlx_resident_worker_enabled'),
    setMlxResidentWorkerEnabled: pass<{ enabled: boolean }>('set_mlx_resident_worker_enabled', ['enabled']),
    setHfHubMirrorForIpc: <T = unknown>(args: { preferredMirror?: string | null }) =>
      run<T>('set_hf_hub_mirror_for_ipc', { preferredMirror: nullWhenEmpty(args.preferredMirror) }),
    getInferenceRuntimeInfo: none('get_inference_runtime_info'),
    runPerfChatLoad: pass<{ config: Record<string, unknown> }>('run_perf_chat_load', ['config']),
    runPerfChatLoadSimulated: pass<{ config: Record<string, unknown>; simulated: Record<string, unknown> }>(
      'run_perf_chat_load_simulated',
      ['config', 'simulated'],
    ),
    runMlxAutoTuneBenchmark: <T = unknown>(args: {
      modelId: string;
      modelPath?: string | null;
      persist?: boolean;
      uiLang?: string | null;
    }) =>
      run<T>('run_mlx_auto_tune_benchmark', {
        args: {
          modelId: args.modelId,
          modelPath: args.modelPath ?? null,
          persist: args.persist ?? false,
          uiLang: args.uiLang ?? null,
        },
      }),
    getMlxTuningCeiling: <T = unknown>(args: { modelId?: string | null } = {}) =>
      run<T>('get_mlx_tuning_ceiling', { args: { modelId: nullWhenEmpty(args.modelId) } }),

    // Onboarding and the MLX environment
    getOnboardingState: none('get_onboarding_state'),
    setModelsLibraryRootPath: pass<{ path: string }>('set_models_library_root_path', ['path']),
    resetModelsLibraryRootToDefault: none('reset_models_library_root_to_default'),
    setOnboardingCompleted: pass<{ done: boolean }>('set_onboarding_completed', ['done']),
    // data: the chosen folder, or null when the user cancelled.
    pickModelsLibraryFolder: () =>
      run<string | null>('pick_models_library_folder', {}, (data) =>
        typeof data === 'string' && data !== '' ? data : null,
      ),
    // The status record has a `success` member of its own ("the install
    // succeeded"), so it is the data whatever that member says.
    getMlxBootstrapStatus: async <T = unknown>(): Promise<Envelope<T>> => {
      try {
        return { success: true, data: (await call('get_mlx_bootstrap_status', {})) as T };
      } catch (reason) {
        return failure<T>(reason);
      }
    },
    retryMlxEnvironmentInstall: pass<{ removeExistingVenv: boolean }>('retry_mlx_environment_install', [
      'removeExistingVenv',
    ]),
    retryMlxEnvironmentDeepRepair: none('retry_mlx_environment_deep_repair'),
    getMlxIpcRuntimePath: none('get_mlx_ipc_runtime_path'),
    revealMlxIpcRuntimeDir: none('reveal_mlx_ipc_runtime_dir'),

    // Application log
    getAppLogTail: pass<{ maxLines?: number | null; maxBytes?: number | null }>('get_app_log_tail', [
      'maxLines',
      'maxBytes',
    ]),
    getAppLogEntries: pass<{ maxLines?: number | null; maxBytes?: number | null }>('get_app_log_entries', [
      'maxLines',
      'maxBytes',
    ]),
    getAppLogDiagnostics: pass<{ maxLines?: number | null; maxBytes?: number | null }>('get_app_log_diagnostics', [
      'maxLines',
      'maxBytes',
    ]),
    revealAppLogFile: none('reveal_app_log_file'),

    // UI settings document
    getAppUiSettings: none('get_app_ui_settings'),
    saveAppUiSettings: pass<{ settingsJson: string }>('save_app_ui_settings', ['settingsJson']),
  };
}

export type Client = ReturnType<typeof createClient>;

export const client: Client = createClient();
