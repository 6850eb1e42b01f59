"""The official `openai` Python client against the local server with the tiny
generated model. Run by the C++ test OpenAiClients (tests/server), which
starts the server and sets NORVIX_E2E_BASE_URL, NORVIX_E2E_API_KEY and
NORVIX_E2E_MODEL; the test named queue_full runs only while that test holds
every admission place. The remote HTTPS server's test (tests/remote) runs some
of these over TLS with NORVIX_E2E_CA_FILE, the only root the client trusts.
"""

import json
import os
import ssl
import urllib.error
import urllib.request

import httpx2
import openai
import pytest

BASE_URL = os.environ["NORVIX_E2E_BASE_URL"]
API_KEY = os.environ["NORVIX_E2E_API_KEY"]
MODEL = os.environ["NORVIX_E2E_MODEL"]
CA_FILE = os.environ.get("NORVIX_E2E_CA_FILE")
FULL_ANSWER = "w0 w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11"
MESSAGES = [{"role": "user", "content": "say the words please"}]
# English replies: no reply-language instruction is added to the prompt, which
# the tiny model then sees as its six words "<|user|> say the words please <|assistant|>".
ENGLISH = {"x-ui-lang": "en"}
PROMPT_TOKENS = 6
# The answer's twelve words and the end-of-sequence token, as the worker counts them.
ANSWER_TOKENS = 13
# Token 1 (the end of sequence) pushed down and token 5 (w0) up: after w11 the
# model starts over instead of ending, and talks until the limit.
NO_END = {"1": -100, "5": 100}
VOCABULARY = 29


def tls_context():
    return ssl.create_default_context(cafile=CA_FILE) if CA_FILE else None


def client(key=API_KEY):
    # No retries: a refusal must reach the test as the server sent it.
    http_client = httpx2.Client(verify=tls_context(), timeout=120) if CA_FILE else None
    return openai.OpenAI(base_url=BASE_URL, api_key=key, max_retries=0, timeout=120, http_client=http_client)


@pytest.mark.parametrize("path", ["/models", "/chat/completions"])
def test_no_key_is_refused_with_401(path):
    body = json.dumps({"model": MODEL, "messages": MESSAGES}).encode() if path != "/models" else None
    request = urllib.request.Request(BASE_URL + path, data=body, headers={"Content-Type": "application/json"})
    with pytest.raises(urllib.error.HTTPError) as refused:
        urllib.request.urlopen(request, timeout=60, context=tls_context())
    assert refused.value.code == 401
    assert json.loads(refused.value.read())["error"]["type"] == "authentication_error"


def test_models_are_listed_and_retrieved_by_full_and_short_id():
    ids = {m.id: m for m in client().models.list()}
    assert MODEL in ids
    assert ids[MODEL].owned_by == MODEL.split("/")[0]
    for wanted in (MODEL, MODEL.split("/")[-1]):
        assert client().models.retrieve(wanted).id == MODEL
    # openai-python 1.x put the id into the path unencoded.
    assert client().get("/models/" + MODEL, cast_to=openai.types.Model).id == MODEL


def test_chat_non_streamed_and_streamed_give_the_same_deterministic_text():
    reply = client().chat.completions.create(model=MODEL, messages=MESSAGES, temperature=0, max_tokens=64)
    assert reply.object == "chat.completion"
    assert reply.choices[0].message.role == "assistant"
    assert reply.choices[0].message.content == FULL_ANSWER
    assert reply.choices[0].finish_reason == "stop"
    assert reply.usage.completion_tokens >= 1

    chunks = list(client().chat.completions.create(
        model=MODEL, messages=MESSAGES, temperature=0, max_tokens=64, stream=True))
    assert chunks[0].choices[0].delta.role == "assistant"
    assert chunks[-1].choices[0].finish_reason == "stop"
    assert len({c.id for c in chunks}) == 1
    assert "".join(c.choices[0].delta.content or "" for c in chunks) == FULL_ANSWER


@pytest.mark.parametrize("limit", ["max_tokens", "max_completion_tokens"])
def test_usage_and_finish_reason_come_from_the_worker(limit):
    stopped = client().chat.completions.create(
        model=MODEL, messages=MESSAGES, temperature=0, extra_headers=ENGLISH, **{limit: 64})
    assert stopped.choices[0].finish_reason == "stop"
    assert (stopped.usage.prompt_tokens, stopped.usage.completion_tokens) == (PROMPT_TOKENS, ANSWER_TOKENS)
    assert stopped.usage.total_tokens == PROMPT_TOKENS + ANSWER_TOKENS

    cut = client().chat.completions.create(
        model=MODEL, messages=MESSAGES, temperature=0, extra_headers=ENGLISH, logit_bias=NO_END, **{limit: 70})
    assert cut.choices[0].finish_reason == "length"
    assert cut.usage.completion_tokens == 70


def test_streamed_usage_chunk_only_when_asked():
    def stream(**extra):
        return list(client().chat.completions.create(
            model=MODEL, messages=MESSAGES, temperature=0, extra_headers=ENGLISH, stream=True, **extra))

    plain = stream(max_tokens=64)
    assert all(c.usage is None for c in plain)
    assert plain[-1].choices[0].finish_reason == "stop"

    asked = stream(max_tokens=64, stream_options={"include_usage": True})
    assert asked[-1].choices == []
    assert (asked[-1].usage.prompt_tokens, asked[-1].usage.completion_tokens) == (PROMPT_TOKENS, ANSWER_TOKENS)
    assert asked[-2].choices[0].finish_reason == "stop"
    assert "".join(c.choices[0].delta.content or "" for c in asked[:-1]) == FULL_ANSWER

    cut = stream(max_completion_tokens=70, logit_bias=NO_END, stream_options={"include_usage": True})
    assert cut[-2].choices[0].finish_reason == "length"
    assert cut[-1].usage.completion_tokens == 70


@pytest.mark.parametrize("stream", [False, True])
def test_logit_bias_outside_the_vocabulary_is_refused(stream):
    with pytest.raises(openai.BadRequestError) as raised:
        client().chat.completions.create(
            model=MODEL, messages=MESSAGES, stream=stream, logit_bias={str(VOCABULARY): 1})
    assert raised.value.body["param"] == "logit_bias"
    # The last id of the vocabulary is fine.
    reply = client().chat.completions.create(
        model=MODEL, messages=MESSAGES, temperature=0, max_tokens=64, logit_bias={str(VOCABULARY - 1): 1})
    assert reply.choices[0].message.content


def test_stream_body_ends_with_done():
    # The client hides the closing event, so this one reads the raw body.
    body = {"model": MODEL, "messages": MESSAGES, "temperature": 0, "max_tokens": 8, "stream": True}
    request = urllib.request.Request(
        BASE_URL + "/chat/completions", data=json.dumps(body).encode(), method="POST",
        headers={"Authorization": "Bearer " + API_KEY, "Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=120, context=tls_context()) as r:
        assert r.status == 200
        assert r.headers["content-type"] == "text/event-stream"
        lines = r.read().decode().split("\n")
    data = [line[len("data: "):] for line in lines if line.startswith("data: ")]
    assert data[-1] == "[DONE]"
    assert data.count("[DONE]") == 1


def test_text_completion():
    reply = client().completions.create(model=MODEL, prompt="hello", temperature=0, max_tokens=64)
    assert reply.object == "text_completion"
    assert reply.choices[0].text.strip() != ""
    assert reply.choices[0].finish_reason == "stop"
    cut = client().completions.create(model=MODEL, prompt="hello", temperature=0, max_tokens=64, logit_bias=NO_END)
    assert cut.choices[0].finish_reason == "length"
    assert cut.usage.completion_tokens == 64
    again = client().completions.create(model=MODEL, prompt="hello", temperature=0, max_tokens=64)
    assert again.choices[0].text == reply.choices[0].text


@pytest.mark.parametrize("stream", [False, True])
def test_bad_key_raises_authentication_error(stream):
    with pytest.raises(openai.AuthenticationError):
        client("vsk" + "0" * 32).chat.completions.create(model=MODEL, messages=MESSAGES, stream=stream)


@pytest.mark.parametrize("stream", [False, True])
def test_unknown_model_raises_not_found(stream):
    with pytest.raises(openai.NotFoundError):
        client().chat.completions.create(model="org/no-such-model", messages=MESSAGES, stream=stream)
    with pytest.raises(openai.NotFoundError):
        client().models.retrieve("org/no-such-model")


def counting_client(max_retries):
    """A client that retries as configured, and the list of (method, path, status) of every attempt it made."""
    attempts = []

    def on_response(response):
        attempts.append((response.request.method, response.request.url.path, response.status_code))

    http_client = httpx2.Client(verify=tls_context() or True, timeout=120, event_hooks={"response": [on_response]})
    return openai.OpenAI(base_url=BASE_URL, api_key=API_KEY, max_retries=max_retries, timeout=120,
                         http_client=http_client), attempts


def test_a_request_larger_than_the_whole_budget_is_refused_and_not_retried():
    # About 500,000 tokens: more memory than any budget of this machine holds.
    huge = [{"role": "user", "content": "word " * 400_000}]
    retrying, attempts = counting_client(max_retries=2)
    with pytest.raises(openai.BadRequestError) as raised:
        retrying.chat.completions.create(model=MODEL, messages=huge, max_tokens=8192)
    assert raised.value.status_code == 400
    assert raised.value.body["code"] == "memory_budget_exceeded"
    assert "retry-after" not in raised.value.response.headers
    assert attempts == [("POST", "/v1/chat/completions", 400)]


@pytest.mark.parametrize("stream", [False, True])
def test_queue_full(stream):
    with pytest.raises(openai.APIStatusError) as raised:
        client().chat.completions.create(model=MODEL, messages=MESSAGES, stream=stream)
    assert raised.value.status_code == 503
    assert raised.value.body["code"] == "queue_full"
    # An overload passes: the answer says when to come back.
    assert raised.value.response.headers["retry-after"] == "1"
