"""The official `openai` Python client against a chat whose worker fails,
streamed and not. Run by the C++ test OpenAiClientsMeetAFailingWorker.PythonClient
(tests/server) against the scripted per-request worker (tests/support/fake_mlx_chat.py),
whose reply to "error:CODE" is a failure with that code; it sets
NORVIX_E2E_BASE_URL, NORVIX_E2E_API_KEY and NORVIX_E2E_MODEL.
"""

import os

import httpx2
import openai
import pytest

BASE_URL = os.environ["NORVIX_E2E_BASE_URL"]
API_KEY = os.environ["NORVIX_E2E_API_KEY"]
MODEL = os.environ["NORVIX_E2E_MODEL"]
FAILING = [{"role": "user", "content": "error:mlx_vlm_runtime"}]


def counting_client():
    """A client without retries, and the (status, path) of every answer it got."""
    answers = []

    def on_response(response):
        answers.append((response.status_code, response.request.url.path))

    http_client = httpx2.Client(timeout=120, event_hooks={"response": [on_response]})
    return openai.OpenAI(base_url=BASE_URL, api_key=API_KEY, max_retries=0, timeout=120,
                         http_client=http_client), answers


def test_a_failing_stream_raises_the_reason_the_unstreamed_request_gets():
    client, answers = counting_client()
    with pytest.raises(openai.BadRequestError) as refused:
        client.chat.completions.create(model=MODEL, messages=FAILING)
    reason = refused.value.body
    assert reason["code"] == "mlx_vlm_runtime"
    assert "failed on purpose" in reason["message"]

    chunks = []
    with pytest.raises(openai.APIError) as raised:
        for chunk in client.chat.completions.create(model=MODEL, messages=FAILING, stream=True):
            chunks.append(chunk)
    # The stream had begun (200 and the role chunk) when the worker failed;
    # the client raises the server's reason, not a broken connection.
    assert answers == [(400, "/v1/chat/completions"), (200, "/v1/chat/completions")]
    assert not isinstance(raised.value, openai.APIConnectionError)
    assert [c.choices[0].delta.role for c in chunks] == ["assistant"]
    assert raised.value.message == reason["message"]
    assert raised.value.body == reason
