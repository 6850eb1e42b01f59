"""The official `openai` Python client over HTTPS with certificate checks off,
as a client of a server with a self-signed certificate runs it, receiving
answers far larger than one TLS record: a long non-streamed chat, an
embeddings answer of the most inputs a request may hold, and the OpenAPI
document. Run by the C++ test RemoteHttps (tests/remote), which starts the
server and sets NORVIX_E2E_BASE_URL, NORVIX_E2E_API_KEY, NORVIX_E2E_MODEL and
NORVIX_E2E_EMBED_MODEL.
"""

import json
import os

import httpx2
import openai

BASE_URL = os.environ["NORVIX_E2E_BASE_URL"]
API_KEY = os.environ["NORVIX_E2E_API_KEY"]
MODEL = os.environ["NORVIX_E2E_MODEL"]
EMBED_MODEL = os.environ["NORVIX_E2E_EMBED_MODEL"]
MESSAGES = [{"role": "user", "content": "say the words please"}]
# Token 1 (the end of sequence) pushed down and token 5 (w0) up: the tiny
# model talks until the limit.
NO_END = {"1": -100, "5": 100}
# The largest TLS record's plaintext: every answer here is larger.
TLS_RECORD = 16 * 1024
MOST_EMBEDDING_INPUTS = 2048


def client():
    # No retries: an answer that never arrives must fail here, not be asked for again.
    http_client = httpx2.Client(verify=False, timeout=300)
    return openai.OpenAI(base_url=BASE_URL, api_key=API_KEY, max_retries=0, timeout=300, http_client=http_client)


def test_a_long_chat_arrives_whole():
    reply = client().chat.completions.create(
        model=MODEL, messages=MESSAGES, temperature=0, logit_bias=NO_END, max_tokens=6000)
    assert reply.choices[0].finish_reason == "length"
    assert reply.usage.completion_tokens == 6000
    text = reply.choices[0].message.content
    assert len(text) > TLS_RECORD
    assert text.startswith("w0 w1 w2")


def test_an_embeddings_answer_of_the_most_inputs_arrives_whole():
    texts = [f"hello world {i}" for i in range(MOST_EMBEDDING_INPUTS)]
    raw = client().embeddings.with_raw_response.create(model=EMBED_MODEL, input=texts)
    assert len(raw.http_response.content) > TLS_RECORD
    answer = raw.parse()
    assert [d.index for d in answer.data] == list(range(MOST_EMBEDDING_INPUTS))
    widths = {len(d.embedding) for d in answer.data}
    assert len(widths) == 1 and widths.pop() > 0


def test_the_openapi_document_arrives_whole():
    root = BASE_URL[: -len("/v1")]
    document = client().get(root + "/openapi.json", cast_to=object)
    assert document["openapi"].startswith("3.")
    assert "/v1/chat/completions" in document["paths"]
    assert "/v1/embeddings" in document["paths"]
    assert len(json.dumps(document)) > TLS_RECORD
