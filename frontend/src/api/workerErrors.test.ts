import { describe, expect, it } from 'vitest';

import { dictionaries, translate } from '../i18n';
import { workerErrorCode, workerErrorText } from './workerErrors';

describe('inference failure texts', () => {
  it.each([
    ['a known code in Chinese', 'zh-CN', 'missing_mlx_lm|No module named mlx_lm', 'Python 环境中未安装 MLX 组件（mlx-lm），请在设置中安装。'],
    ['a known code in English', 'en', 'gguf_file_mlx_lm|cannot load x.gguf', 'A GGUF file cannot be run by MLX. Choose an MLX model folder.'],
    ['an unloaded model in English alone', 'en', 'model_not_loaded|模型已被卸载 / the model was unloaded', 'The model was unloaded and is no longer loaded. Load it again to use it.'],
    ['an unknown code keeps its message', 'en', 'new_code|something broke', 'something broke'],
    ['a plain text stays as it is', 'en', '模型推理失败', '模型推理失败'],
    ['a bar inside a sentence is no code', 'en', 'Bad input | try again', 'Bad input | try again'],
  ] as const)('%s', (_case, locale, text, shown) => {
    expect(workerErrorText(text, (key) => translate(dictionaries, locale, key))).toBe(shown);
  });

  it('every code the page knows has words in both languages', () => {
    for (const code of ['ipc_connect_timeout', 'worker_load', 'resident_no_multimodal', 'invalid_logit_bias', 'model_not_loaded']) {
      expect(workerErrorCode(`${code}|x`)).toBe(code);
      for (const locale of ['zh-CN', 'en'] as const) {
        expect(translate(dictionaries, locale, `app.workerError.${code}`)).not.toBe(`app.workerError.${code}`);
      }
    }
  });
});
